#ifndef NODECHIP_PIXEL_NORM_H
#define NODECHIP_PIXEL_NORM_H

// Pixel normalisation: every pixel of an (N, C, spatial...) tensor in global
// memory normalised across its C channels, then an optional per-channel
// weight and bias. The request records of ids 86 and 89, the parameter
// record of the dynamic entry, the layer and its entry.
//
// The request records carry the device address of the tensor's shape array
// (dims 32-bit extents in global memory, written there by the host before it
// posts the request); the handlers copy it into an 8-entry array first.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 86.
typedef struct __attribute__((packed)) qk_api_pixel_norm_t {
    uint64_t input_global_addr;
    uint64_t weight_global_addr;
    uint64_t bias_global_addr;
    uint64_t output_global_addr;
    uint64_t shape_global_addr;  // dims int32 extents in global memory
    int32_t dims;                // 0 to 8
    float eps;
    int32_t affine;  // bit 0 weight, bit 1 bias
    int32_t dtype;   // qk_data_type_t
} qk_api_pixel_norm_t;
static_assert(sizeof(qk_api_pixel_norm_t) == 56); constexpr int QK_API_PIXEL_NORM_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_pixel_norm_t, shape_global_addr) == 32);
static_assert(offsetof(qk_api_pixel_norm_t, dims) == 40);
static_assert(offsetof(qk_api_pixel_norm_t, eps) == 44);
static_assert(offsetof(qk_api_pixel_norm_t, affine) == 48);
static_assert(offsetof(qk_api_pixel_norm_t, dtype) == 52);

// Id 89: as id 86 to byte 43, then the two floats and the two types.
typedef struct __attribute__((packed)) qk_api_pixel_norm_fix8b_t {
    uint64_t input_global_addr;
    uint64_t weight_global_addr;
    uint64_t bias_global_addr;
    uint64_t output_global_addr;
    uint64_t shape_global_addr;  // dims int32 extents in global memory
    int32_t dims;                // 0 to 8
    float eps;
    float scale;   // dequantisation scale of the 8-bit input
    int32_t affine;
    int32_t input_dtype;   // qk_data_type_t, 8-bit
    int32_t output_dtype;  // qk_data_type_t, float
} qk_api_pixel_norm_fix8b_t;
static_assert(sizeof(qk_api_pixel_norm_fix8b_t) == 64); constexpr int QK_API_PIXEL_NORM_FIX8B_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_pixel_norm_fix8b_t, eps) == 44);
static_assert(offsetof(qk_api_pixel_norm_fix8b_t, scale) == 48);
static_assert(offsetof(qk_api_pixel_norm_fix8b_t, affine) == 52);
static_assert(offsetof(qk_api_pixel_norm_fix8b_t, input_dtype) == 56);
static_assert(offsetof(qk_api_pixel_norm_fix8b_t, output_dtype) == 60);

// The line the handlers' shape-array refusals print with this header's path.
constexpr int QK_API_PIXEL_NORM_SHAPE_LINE = __LINE__;

// Parameters of the dynamic pixel normalisation.
typedef struct __attribute__((packed)) pixel_norm_global_spec_t {
    float eps;
    int32_t affine;
    float scale;  // dequantisation scale of an 8-bit input
} pixel_norm_global_spec_t;
static_assert(sizeof(pixel_norm_global_spec_t) == 12);
static_assert(offsetof(pixel_norm_global_spec_t, scale) == 8);

QK_EXTERN_C_BEGIN

// Every (n, pixel) of the {N, C, inner} view to zero mean and unit variance
// over its C values, then times weight[c] (affine bit 0) plus bias[c]
// (bit 1). DT_FP32, DT_FP16 or DT_BFP16. Issues commands only.
QK_EXPORT void nodechip_pixel_norm(global_addr_t input_global_addr,
                                   global_addr_t weight_global_addr,
                                   global_addr_t bias_global_addr,
                                   global_addr_t output_global_addr, const int32_t *shape,
                                   int32_t dims, float eps, int32_t affine, data_type_t dtype);

// The same for an 8-bit input (DT_INT8 or DT_UINT8) dequantised by scale,
// with a float output: the channel sums and sums of squares are exact
// integers, the statistics and the output float.
QK_EXPORT void nodechip_pixel_norm_fix8b(global_addr_t input_global_addr,
                                         global_addr_t weight_global_addr,
                                         global_addr_t bias_global_addr,
                                         global_addr_t output_global_addr, const int32_t *shape,
                                         int32_t dims, float scale, float eps, int32_t affine,
                                         data_type_t input_dtype, data_type_t output_dtype);

// Entry of the dynamic runtime: inputs data, weight, bias; output result.
// Float inputs go to the float layer, 8-bit inputs to the 8-bit one.
QK_EXPORT void api_pixel_norm_global(const tensor_spec_t *in, const tensor_spec_t *out,
                                     const pixel_norm_global_spec_t *param);

// Handlers of ids 86 and 89.
QK_EXPORT int32_t qk_api_pixel_norm(const void *payload, uint32_t size);
QK_EXPORT int32_t qk_api_pixel_norm_fix8b(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
