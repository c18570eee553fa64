#ifndef NODECHIP_GROUP_NORM_H
#define NODECHIP_GROUP_NORM_H

// Group, layer and instance normalisation of float tensors in global memory:
// the request records of ids 80 and 81, the parameter records of the dynamic
// entries, the two layers and their entries.
//
// The request records carry the device address of the tensor's shape array
// (dims 32-bit extents in global memory, written there by the host before it
// posts the request); the handlers copy it into an 8-entry array first.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 80.
typedef struct __attribute__((packed)) qk_api_group_norm_t {
    uint64_t input_global_addr;
    uint64_t weight_global_addr;
    uint64_t bias_global_addr;
    uint64_t output_global_addr;
    uint64_t shape_global_addr;  // dims int32 extents in global memory
    int32_t dims;                // 0 to 8
    int32_t axis;
    int32_t group_num;
    float eps;
    int32_t affine;  // bit 0 weight, bit 1 bias
    int32_t dtype;   // qk_data_type_t
} qk_api_group_norm_t;
static_assert(sizeof(qk_api_group_norm_t) == 64); constexpr int QK_API_GROUP_NORM_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_group_norm_t, shape_global_addr) == 32);
static_assert(offsetof(qk_api_group_norm_t, dims) == 40);
static_assert(offsetof(qk_api_group_norm_t, axis) == 44);
static_assert(offsetof(qk_api_group_norm_t, group_num) == 48);
static_assert(offsetof(qk_api_group_norm_t, eps) == 52);
static_assert(offsetof(qk_api_group_norm_t, affine) == 56);
static_assert(offsetof(qk_api_group_norm_t, dtype) == 60);

// Id 81.
typedef struct __attribute__((packed)) qk_api_layer_norm_t {
    uint64_t input_global_addr;
    uint64_t weight_global_addr;
    uint64_t bias_global_addr;
    uint64_t output_global_addr;
    uint64_t mean_global_addr;
    uint64_t rstd_global_addr;
    uint64_t shape_global_addr;  // dims int32 extents in global memory
    int32_t dims;                // 0 to 8
    int32_t axis;
    float eps;
    int32_t affine;     // bit 0 weight, bit 1 bias
    int32_t need_mean;  // non-zero: one mean per row
    int32_t need_rstd;  // non-zero: one 1 / sqrt(var + eps) per row
    int32_t dtype;      // qk_data_type_t
} qk_api_layer_norm_t;
static_assert(sizeof(qk_api_layer_norm_t) == 84); constexpr int QK_API_LAYER_NORM_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_layer_norm_t, shape_global_addr) == 48);
static_assert(offsetof(qk_api_layer_norm_t, dims) == 56);
static_assert(offsetof(qk_api_layer_norm_t, axis) == 60);
static_assert(offsetof(qk_api_layer_norm_t, eps) == 64);
static_assert(offsetof(qk_api_layer_norm_t, affine) == 68);
static_assert(offsetof(qk_api_layer_norm_t, need_mean) == 72);
static_assert(offsetof(qk_api_layer_norm_t, need_rstd) == 76);
static_assert(offsetof(qk_api_layer_norm_t, dtype) == 80);

// The line the handlers' shape-array refusals print with this header's path.
constexpr int QK_API_NORM_SHAPE_LINE = __LINE__;

// Parameters of the dynamic group normalisation.
typedef struct __attribute__((packed)) group_norm_global_param_t {
    int32_t group_num;
    float eps;
    int32_t affine;
    int32_t axis;
} group_norm_global_param_t;
static_assert(sizeof(group_norm_global_param_t) == 16);
static_assert(offsetof(group_norm_global_param_t, affine) == 8);

// Parameters of the dynamic layer normalisation.
typedef struct __attribute__((packed)) layer_norm_global_spec_t {
    int32_t axis;  // first normalised axis; the axes from it to the last form a row
    float eps;
    int32_t affine;
    int32_t need_mean;
    int32_t need_rstd;
} layer_norm_global_spec_t;
static_assert(sizeof(layer_norm_global_spec_t) == 20);
static_assert(offsetof(layer_norm_global_spec_t, need_rstd) == 16);

// Parameters of the instance normalisation entry.
typedef struct __attribute__((packed)) instance_norm_global_param_t {
    float eps;
    int32_t affine;
} instance_norm_global_param_t;
static_assert(sizeof(instance_norm_global_param_t) == 8);

QK_EXTERN_C_BEGIN

// Every group of shape[axis] / group_num channels of one outer index
// normalised to zero mean and unit variance, then multiplied by the
// per-channel weight (affine bit 0) and shifted by the per-channel bias
// (bit 1). DT_FP32, DT_FP16 or DT_BFP16. Issues commands only.
QK_EXPORT void nodechip_group_norm(global_addr_t input_global_addr,
                                   global_addr_t weight_global_addr,
                                   global_addr_t bias_global_addr,
                                   global_addr_t output_global_addr, const int32_t *shape,
                                   int32_t dims, float eps, int32_t axis, int32_t group_num,
                                   int32_t affine, data_type_t dtype);

// Every row of the axes from axis to the last normalised, then multiplied by
// the weight row (affine bit 0) and shifted by the bias row (bit 1); the
// per-row mean and 1 / sqrt(var + eps) written in dtype when asked for.
QK_EXPORT void nodechip_layer_norm(global_addr_t input_global_addr,
                                   global_addr_t weight_global_addr,
                                   global_addr_t bias_global_addr,
                                   global_addr_t output_global_addr,
                                   global_addr_t mean_global_addr,
                                   global_addr_t rstd_global_addr, float eps,
                                   const int32_t *shape, int32_t dims, int32_t axis,
                                   int32_t affine, bool need_mean, bool need_rstd,
                                   data_type_t dtype);

// Entries of the dynamic runtime: inputs data, weight, bias; outputs result,
// then mean and rstd.
QK_EXPORT void api_group_norm_global(const tensor_spec_t *in, const tensor_spec_t *out,
                                     const group_norm_global_param_t *param);
QK_EXPORT void api_instance_norm_global(const tensor_spec_t *in, const tensor_spec_t *out,
                                        const instance_norm_global_param_t *param);
QK_EXPORT void api_layer_norm_global(const tensor_spec_t *in, const tensor_spec_t *out,
                                     const layer_norm_global_spec_t *param);

// Handlers of ids 80 and 81.
QK_EXPORT int32_t qk_api_group_norm(const void *payload, uint32_t size);
QK_EXPORT int32_t qk_api_layer_norm(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
