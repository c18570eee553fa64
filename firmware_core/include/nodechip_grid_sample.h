#ifndef NODECHIP_GRID_SAMPLE_H
#define NODECHIP_GRID_SAMPLE_H

// Nearest grid sampling of an (n, c, h, w) tensor in global memory: the
// request record of id 68, the layer and its handler.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 68: the request record.
typedef struct __attribute__((packed)) qk_api_grid_sample_t {
    uint64_t input_global_addr;
    uint64_t grid_global_addr;
    uint64_t output_global_addr;
    int32_t input_n;
    int32_t input_c;
    int32_t input_h;
    int32_t input_w;
    int32_t output_h;
    int32_t output_w;
    int32_t align_corners;  // non-zero: -1 and 1 are the centres of the corner pixels
    int32_t interp_mode;    // grid_sample_interp_t
    int32_t padding_mode;   // 0 zeros, 1 border, 2 reflection
    int32_t dtype;          // qk_data_type_t
} qk_api_grid_sample_t;
static_assert(sizeof(qk_api_grid_sample_t) == 64);
// The line of the size check that the handler prints.
constexpr int QK_API_GRID_SAMPLE_SIZE_LINE = __LINE__ - 2;
static_assert(offsetof(qk_api_grid_sample_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_grid_sample_t, grid_global_addr) == 8);
static_assert(offsetof(qk_api_grid_sample_t, output_global_addr) == 16);
static_assert(offsetof(qk_api_grid_sample_t, input_n) == 24);
static_assert(offsetof(qk_api_grid_sample_t, input_c) == 28);
static_assert(offsetof(qk_api_grid_sample_t, input_h) == 32);
static_assert(offsetof(qk_api_grid_sample_t, input_w) == 36);
static_assert(offsetof(qk_api_grid_sample_t, output_h) == 40);
static_assert(offsetof(qk_api_grid_sample_t, output_w) == 44);
static_assert(offsetof(qk_api_grid_sample_t, align_corners) == 48);
static_assert(offsetof(qk_api_grid_sample_t, interp_mode) == 52);
static_assert(offsetof(qk_api_grid_sample_t, padding_mode) == 56);
static_assert(offsetof(qk_api_grid_sample_t, dtype) == 60);

// Interpolation codes: only the nearest one is implemented.
typedef enum grid_sample_interp_t {
    GridSampleNearest = 0,
    GridSampleBilinear = 1,
} grid_sample_interp_t;

QK_EXTERN_C_BEGIN

// For every batch b and output position (y, x) the grid (n, output_h,
// output_w, 2) holds an FP32 pair (gx, gy); every channel of the output takes
// the input element nearest to that point, or 0 where the padded, rounded
// point lies outside the input plane. The index table (4 x n x output_h x
// output_w bytes) is written at the start of L2 SRAM: it must fit there, and
// no operand may overlap it. Neither initialises nor polls.
QK_EXPORT void nodechip_grid_sample(global_addr_t input, global_addr_t grid, global_addr_t output,
                                    int input_n, int input_c, int input_h, int input_w,
                                    int output_h, int output_w, int align_corners,
                                    int interp_mode, int padding_mode, data_type_t dtype);

// Handler of id 68.
QK_EXPORT int32_t qk_api_grid_sample(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
