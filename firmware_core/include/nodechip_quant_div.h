#ifndef NODECHIP_QUANT_DIV_H
#define NODECHIP_QUANT_DIV_H

// Quantised division: a 32-bit integer tensor divided by an integer in FP32
// and brought back to an integer type (or left in FP32). The local kernel
// works on one resident tile; the layer tiles a flat tensor of global memory
// through local memory itself, in a three-stage pipeline of parallel
// sections, and request id 64 reaches it from the host.
//
// Modes: 0 the FP32 quotient (output DT_FP32); 1 quotient + 0.5 truncated;
// 2 quotient rounded half away from zero; other modes leave the FP32
// quotient. Input DT_INT32 or DT_UINT32; output DT_INT32, DT_UINT32 or
// DT_FP32 matching the mode. These checks hold whatever the assertion
// switch says.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 64.
typedef struct __attribute__((packed)) qk_api_quant_div_t {
    uint64_t input_global_addr;
    uint64_t output_global_addr;
    uint64_t count;         // elements
    int32_t divisor;
    int32_t quant_mode;
    int32_t input_dtype;    // qk_data_type_t
    int32_t output_dtype;   // qk_data_type_t
} qk_api_quant_div_t;
static_assert(sizeof(qk_api_quant_div_t) == 40); constexpr int QK_API_QUANT_DIV_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_quant_div_t, input_global_addr) == 0);
static_assert(offsetof(qk_api_quant_div_t, output_global_addr) == 8);
static_assert(offsetof(qk_api_quant_div_t, count) == 16);
static_assert(offsetof(qk_api_quant_div_t, divisor) == 24);
static_assert(offsetof(qk_api_quant_div_t, quant_mode) == 28);
static_assert(offsetof(qk_api_quant_div_t, input_dtype) == 32);
static_assert(offsetof(qk_api_quant_div_t, output_dtype) == 36);

QK_EXTERN_C_BEGIN

// One tile: input and output of shape, a DT_FP32 work area of the same
// shape.
QK_EXPORT void nodechip_quant_div_local(local_addr_t input_addr, local_addr_t output_addr,
                                        local_addr_t buffer_addr, int divisor, const dim4 *shape,
                                        int quant_mode, data_type_t input_dtype,
                                        data_type_t output_dtype);

// count elements from input_addr to output_addr in global memory. Both
// ranges are checked against global memory before the first transfer.
// Issues the commands only: the caller owns the command ids and the final
// wait. Returns 0.
QK_EXPORT int nodechip_quant_div(global_addr_t input_addr, global_addr_t output_addr,
                                 int divisor, uint64_t count, int quant_mode,
                                 data_type_t input_dtype, data_type_t output_dtype);

// Handler of id 64: the record and its length in bytes; 0 once the work is
// complete. A count of 0 completes at once, without any command.
QK_EXPORT int32_t qk_api_quant_div(const void *payload, uint32_t size);

// Host-side ring of slot_count slots of slot_size bytes from base: copies
// the second-to-last slot over the last one when there are at least two.
// Internal: not exported.
void yrb_pipeline_move(void *base, int slot_size, int slot_count);

QK_EXTERN_C_END

#endif
