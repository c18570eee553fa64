#ifndef NODECHIP_MASKED_SELECT_H
#define NODECHIP_MASKED_SELECT_H

// Masked select: the elements of a tensor whose mask element is non-zero,
// packed in order into an output in global memory, with their count. Input
// and mask broadcast against each other; a broadcast operand is expanded
// with the tile layer first. The request record of id 60, the layers, the
// handler and the entry adaptors.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Id 60: the request record (its size is not compared; a short payload reads
// zeros).
typedef struct __attribute__((packed)) qk_api_masked_select_t {
    uint64_t count_global_addr;   // a 32-bit word in global memory receiving the count
    uint64_t input_global_addr;
    uint64_t mask_global_addr;
    uint64_t buffer_global_addr;  // scratch for the tiled operand
    uint64_t output_global_addr;
    int32_t input_shape[8];       // the first dims entries are read
    int32_t mask_shape[8];        // the first mask_dims entries are read
    int32_t dims;                 // at most 8
    int32_t mask_dims;            // at most 8
    int32_t align_front;          // non-zero: axis 0 with axis 0; 0: last with last
    int32_t dtype;                // qk_data_type_t of input and output
    int32_t mask_dtype;           // qk_data_type_t of the mask
} qk_api_masked_select_t;
static_assert(sizeof(qk_api_masked_select_t) == 124); constexpr int QK_API_MASKED_SELECT_SIZE_LINE = __LINE__;
static_assert(offsetof(qk_api_masked_select_t, input_global_addr) == 8);
static_assert(offsetof(qk_api_masked_select_t, output_global_addr) == 32);
static_assert(offsetof(qk_api_masked_select_t, input_shape) == 40);
static_assert(offsetof(qk_api_masked_select_t, mask_shape) == 72);
static_assert(offsetof(qk_api_masked_select_t, dims) == 104);
static_assert(offsetof(qk_api_masked_select_t, mask_dims) == 108);
static_assert(offsetof(qk_api_masked_select_t, align_front) == 112);
static_assert(offsetof(qk_api_masked_select_t, dtype) == 116);
static_assert(offsetof(qk_api_masked_select_t, mask_dtype) == 120);

// Parameter record of the dynamic masked-select layer.
typedef struct __attribute__((packed)) masked_select_spec_t {
    uint64_t buffer_global_addr;
    int32_t align_front;
    int32_t reserved;  // not read
} masked_select_spec_t;
static_assert(sizeof(masked_select_spec_t) == 16);
static_assert(offsetof(masked_select_spec_t, align_front) == 8);

// Parameter record of the dynamic multi-input masked-select layer.
typedef struct __attribute__((packed)) multi_masked_select_spec_t {
    uint64_t buffer_global_addr;
    int32_t align_front;
    int32_t reserved0;  // not read
    int32_t input_num;  // K
    int32_t reserved1;  // not read
} multi_masked_select_spec_t;
static_assert(sizeof(multi_masked_select_spec_t) == 24);
static_assert(offsetof(multi_masked_select_spec_t, align_front) == 8);
static_assert(offsetof(multi_masked_select_spec_t, input_num) == 16);

QK_EXTERN_C_BEGIN

// Broadcast type of an input and a mask shape: 0 none, 1 exactly one side
// broadcast, 2 both sides, 3 not broadcastable. align_front non-zero pairs
// axis 0 with axis 0, zero the last axis with the last axis.
QK_EXPORT int get_bcast_type(const int *input_shape, int dims, const int *mask_shape,
                             int mask_dims, uint8_t align_front);

// The pair with runs of axes of the same kind (equal, input 1, mask 1)
// merged, into two 8-entry arrays preset to 1; returns the entry count, or
// -1 for an axis pair of another kind.
QK_EXPORT int get_bcast_compressed_shape(const int *input_shape, int dims, const int *mask_shape,
                                         int mask_dims, int *compressed_input,
                                         int *compressed_mask, uint8_t align_front);

// Packs the input elements whose mask element is non-zero at output and
// stores their number through count. Prints the compressed shapes on every
// call that passes the broadcast check. buffer holds the tiled operand; a
// tiled input also uses the output as the tile's scratch. dims or mask_dims
// outside 0 .. 8 is refused whatever the switch. Issues commands only.
QK_EXPORT void nodechip_masked_select(int *count, global_addr_t input, global_addr_t mask,
                                      global_addr_t buffer, global_addr_t output,
                                      const int *input_shape, const int *mask_shape, int dims,
                                      int mask_dims, uint8_t align_front, data_type_t dtype,
                                      data_type_t mask_dtype);

// K inputs selected by one mask, each into its own output with its own
// count; every input uses the same buffer. dtypes and mask_dtype are host
// type codes.
QK_EXPORT void nodechip_masked_select_multi_input(int *counts, const uint64_t *inputs,
                                                  const uint64_t *outputs, global_addr_t mask,
                                                  global_addr_t buffer, int input_num,
                                                  const int *const *input_shapes,
                                                  const int *mask_shape, const int *input_dims,
                                                  int mask_dims, uint8_t align_front,
                                                  const int *dtypes, int mask_dtype);

// Handler of id 60: the count word must lie in global memory; tpu_initialize,
// the layer, the count stored there (little-endian) when the layer gave one,
// tpu_poll; result 0.
QK_EXPORT int32_t qk_api_masked_select(const void *payload, uint32_t size);

// Entry adaptors: input[0] the data, input[1] the mask.
QK_EXPORT void api_masked_select_global(const tensor_spec_t *input_spec,
                                        const tensor_spec_t *output_spec,
                                        const masked_select_spec_t *param, int *count);
// input[0 .. K - 1] the data, input[K] the mask; K outputs and counts.
QK_EXPORT void api_multi_masked_select_global(const tensor_spec_t *input_spec,
                                              const tensor_spec_t *output_spec,
                                              const multi_masked_select_spec_t *param,
                                              int *counts);

QK_EXTERN_C_END

#endif
