#ifndef NODECHIP_ARG_PARALLEL_H
#define NODECHIP_ARG_PARALLEL_H

// Arg max and arg min along one axis of a tensor in global memory, with the
// extreme values on request. The tensor is seen as (outer, K, inner) with
// the reduced extent K never cut; tiles of outer rows spread over the lanes
// go through local memory in FP32 in the three-stage pipeline, and the local
// arg core finds the extreme, then the first (or, with the tie-break flag,
// the last) position reaching it. Request id 43 reaches it from the host.
//
// Flags: method 0 arg max, 1 arg min; index type flag nonzero writes the
// indices as DT_INT32, zero as DT_FP32; the tie-break flag nonzero takes the
// last of equal extremes; the need-values flag also writes the extremes in
// the input type. The outputs have the input's shape with the axis of
// extent 1.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 43.
typedef struct __attribute__((packed)) qk_api_arg_t {
    uint64_t input_global_addr;
    uint64_t index_global_addr;
    uint64_t value_global_addr;
    int32_t n, c, h, w;
    int32_t axis;            // 0 to 3
    int32_t method;          // 0 max, 1 min
    int32_t index_is_int32;  // nonzero: DT_INT32 indices, zero: DT_FP32
    int32_t select_last;     // nonzero: the last of equal extremes
    int32_t need_values;
    int32_t dtype;           // qk_data_type_t
} qk_api_arg_t;
static_assert(sizeof(qk_api_arg_t) == 64); constexpr int QK_API_ARG_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_arg_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_arg_t, index_global_addr) == 8);
static_assert(offsetof(qk_api_arg_t, value_global_addr) == 16);
static_assert(offsetof(qk_api_arg_t, n) == 24);
static_assert(offsetof(qk_api_arg_t, w) == 36);
static_assert(offsetof(qk_api_arg_t, axis) == 40);
static_assert(offsetof(qk_api_arg_t, method) == 44);
static_assert(offsetof(qk_api_arg_t, index_is_int32) == 48);
static_assert(offsetof(qk_api_arg_t, select_last) == 52);
static_assert(offsetof(qk_api_arg_t, need_values) == 56);
static_assert(offsetof(qk_api_arg_t, dtype) == 60);

// Parameter record of the dynamic arg layer.
typedef struct __attribute__((packed)) arg_common_spec_t {
    int32_t axis;
    int32_t method;
    int32_t index_is_int32;
    int32_t select_last;
    int32_t need_values;
} arg_common_spec_t;
static_assert(sizeof(arg_common_spec_t) == 20);

QK_EXTERN_C_BEGIN

// The four-dimensional entry. Types DT_FP32, DT_FP16, DT_BFP16, DT_INT8 and
// DT_UINT8. The value address is not used without the need-values flag.
// Issues commands only. The result has no meaning.
QK_EXPORT int nodechip_arg_4d(global_addr_t input_global_addr, global_addr_t index_global_addr,
                              global_addr_t value_global_addr, int n, int c, int h, int w,
                              int axis, int method, int index_is_int32, int select_last,
                              int need_values, data_type_t dtype);

// Up to seven dimensions folded onto nodechip_arg_4d: the last axis as
// (1, rest, 1, extent) over axis 3, any other as (1, before, extent, after)
// over axis 2.
QK_EXPORT int nodechip_arg_Nd(global_addr_t input_global_addr, global_addr_t index_global_addr,
                              global_addr_t value_global_addr, const int *shape, int dims,
                              int axis, int method, int index_is_int32, int select_last,
                              int need_values, data_type_t dtype);

// Entry adaptor: input spec 0; output spec 0 the indices, spec 1 the values
// (read only with the need-values flag).
QK_EXPORT int api_arg_global(const tensor_spec_t *input_spec, const tensor_spec_t *output_spec,
                             const arg_common_spec_t *param);

// Handler of id 43: the record and its length in bytes; 0 once the work is
// complete.
QK_EXPORT int32_t qk_api_arg(const void *payload, uint32_t size);

QK_EXTERN_C_END

#endif
