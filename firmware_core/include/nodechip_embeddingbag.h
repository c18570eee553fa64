#ifndef NODECHIP_EMBEDDINGBAG_H
#define NODECHIP_EMBEDDINGBAG_H

// Embedding bags: rows of a table looked up by index and reduced bag by bag
// (sum, mean or maximum). The request records of ids 72 and 74, the float and
// the 8-bit layers, their handlers and the float entry adaptor.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 72. The index and offset addresses sit at offsets that are not
// multiples of 8.
typedef struct __attribute__((packed)) qk_api_embedding_bag_t {
    uint64_t table_global_addr;    // R rows of D elements
    uint64_t scratch_global_addr;  // I rows of D elements
    uint64_t output_global_addr;   // NB rows of D elements
    int32_t R;
    int32_t D;
    int32_t mode;                  // 0 sum, 1 mean, 2 maximum
    int32_t I;                     // number of indices
    int32_t NB;                    // number of bags
    uint64_t index_global_addr;    // I unsigned 32-bit row numbers
    uint64_t offset_global_addr;   // NB signed 32-bit bag starts
    int32_t dtype;                 // qk_data_type_t of the table
} qk_api_embedding_bag_t;
static_assert(sizeof(qk_api_embedding_bag_t) == 64); constexpr int QK_API_EMBEDDING_BAG_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_embedding_bag_t, scratch_global_addr) == 8);
static_assert(offsetof(qk_api_embedding_bag_t, output_global_addr) == 16);
static_assert(offsetof(qk_api_embedding_bag_t, R) == 24);
static_assert(offsetof(qk_api_embedding_bag_t, D) == 28);
static_assert(offsetof(qk_api_embedding_bag_t, mode) == 32);
static_assert(offsetof(qk_api_embedding_bag_t, I) == 36);
static_assert(offsetof(qk_api_embedding_bag_t, NB) == 40);
static_assert(offsetof(qk_api_embedding_bag_t, index_global_addr) == 44);
static_assert(offsetof(qk_api_embedding_bag_t, offset_global_addr) == 52);
static_assert(offsetof(qk_api_embedding_bag_t, dtype) == 60);

// Id 74: the same fields, then the per-bag requantisation arrays.
typedef struct __attribute__((packed)) qk_api_embedding_bag_fix8b_t {
    uint64_t table_global_addr;
    uint64_t scratch_global_addr;
    uint64_t output_global_addr;
    int32_t R;
    int32_t D;
    int32_t mode;
    int32_t I;
    int32_t NB;
    uint64_t index_global_addr;
    uint64_t offset_global_addr;
    uint64_t scale_global_addr;        // NB FP32 scales
    uint64_t zero_offset_global_addr;  // NB FP32 offsets
    int32_t dtype;                     // qk_data_type_t: INT8 or UINT8
} qk_api_embedding_bag_fix8b_t;
static_assert(sizeof(qk_api_embedding_bag_fix8b_t) == 80); constexpr int QK_API_EMBEDDING_BAG_FIX8B_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_embedding_bag_fix8b_t, R) == 24);
static_assert(offsetof(qk_api_embedding_bag_fix8b_t, mode) == 32);
static_assert(offsetof(qk_api_embedding_bag_fix8b_t, NB) == 40);
static_assert(offsetof(qk_api_embedding_bag_fix8b_t, index_global_addr) == 44);
static_assert(offsetof(qk_api_embedding_bag_fix8b_t, offset_global_addr) == 52);
static_assert(offsetof(qk_api_embedding_bag_fix8b_t, scale_global_addr) == 60);
static_assert(offsetof(qk_api_embedding_bag_fix8b_t, zero_offset_global_addr) == 68);
static_assert(offsetof(qk_api_embedding_bag_fix8b_t, dtype) == 76);

// Parameter record of the dynamic embedding bag.
typedef struct __attribute__((packed)) embeddingbag_global_param_t {
    uint32_t R;
    uint32_t D;
    uint32_t mode;
    uint32_t reserved;
    uint64_t scratch_global_addr;
} embeddingbag_global_param_t;
static_assert(sizeof(embeddingbag_global_param_t) == 24);
static_assert(offsetof(embeddingbag_global_param_t, mode) == 8);
static_assert(offsetof(embeddingbag_global_param_t, scratch_global_addr) == 16);

QK_EXTERN_C_BEGIN

// Output row b = the reduction of table rows index[offset[b]] ..
// index[offset[b + 1] - 1] (the last bag ends at I); an index outside
// 0 .. R - 1 gives a zero row. With NB == I every bag is its own index. An
// empty bag gives a zero row. Offsets must satisfy 0 <= offset[b] <=
// offset[b + 1] <= I, whatever the assertion switch.
QK_EXPORT void nodechip_embeddingbag_parallel_float(global_addr_t table, global_addr_t index,
                                                    global_addr_t offset, global_addr_t scratch,
                                                    global_addr_t output, int R, int D, int I,
                                                    int NB, int mode, data_type_t dtype);

// INT8 or UINT8 table: sum and mean are the column sums requantised through
// FP32 with the bag's scale and offset (half away from zero, saturated);
// maximum is not requantised.
QK_EXPORT void nodechip_embeddingbag_parallel_fix8b(global_addr_t table, global_addr_t index,
                                                    global_addr_t offset, global_addr_t scratch,
                                                    global_addr_t output, int R, int D, int I,
                                                    int NB, int mode, global_addr_t scale,
                                                    global_addr_t zero_offset, data_type_t dtype);

// Handlers of ids 72 and 74: size check, tpu_initialize, the layer,
// tpu_poll; result 0.
QK_EXPORT int32_t qk_api_embedding_bag(const void *payload, uint32_t size);
QK_EXPORT int32_t qk_api_embedding_bag_fix8b(const void *payload, uint32_t size);

// Entry adaptor: input[0] the table (its type), input[1] the indices
// (shape[0] of them), input[2] the offsets (shape[0] bags). A table that is
// not FP32, FP16 or BFP16 returns at once.
QK_EXPORT void api_embedding_bag_global(const tensor_spec_t *input_spec,
                                        const tensor_spec_t *output_spec,
                                        const embeddingbag_global_param_t *param);

QK_EXTERN_C_END

#endif
