#ifndef DYNAMIC_TENSOR_GDMA_CONTROL_H
#define DYNAMIC_TENSOR_GDMA_CONTROL_H

// DMA steps of local groups: the stream records that move slices between
// global memory and the local memory of a pipeline slot, and the five steps
// that serve the nine step types (loads 0 and 13, rejected type 2, stores 1
// and 3, moves 7 and 8, coefficient loads 4 and 5).
//
// Every record is little-endian and packed; bytes not named are reserved and
// count in the record's size. A step copies at most sizeof(record) bytes of
// the stream into a zeroed record, so a shorter record reads as zero-filled.

#include <stddef.h>
#include <stdint.h>

#include "dynamic_context.h"

// Type 0: load a slice of a network input.
typedef struct __attribute__((packed)) fw_gdma_ld_in_neuron_t {
    uint32_t local_addr;
    uint16_t local_id;
    uint16_t reserved0;
    uint32_t src_id_pos;   // bits 0-15 source id, bits 16-31 start position F
    uint32_t ch_override;  // ch' (0: none)
    uint32_t dtype;
    uint8_t mode;          // 3: per-channel broadcast into ch' lanes
    uint8_t reserved1[3];
    uint32_t use_count;    // low byte used
} fw_gdma_ld_in_neuron_t;
static_assert(sizeof(fw_gdma_ld_in_neuron_t) == 28);
static_assert(offsetof(fw_gdma_ld_in_neuron_t, local_id) == 4);
static_assert(offsetof(fw_gdma_ld_in_neuron_t, src_id_pos) == 8);
static_assert(offsetof(fw_gdma_ld_in_neuron_t, ch_override) == 12);
static_assert(offsetof(fw_gdma_ld_in_neuron_t, dtype) == 16);
static_assert(offsetof(fw_gdma_ld_in_neuron_t, mode) == 20);
static_assert(offsetof(fw_gdma_ld_in_neuron_t, use_count) == 24);

// Type 13: load a slice of an intermediate tensor.
typedef struct __attribute__((packed)) fw_gdma_ld_itm_extend_neuron_t {
    uint64_t src_addr;  // stream terms; 0: the global-table address of the local id
    uint32_t local_addr;
    uint32_t reserved0;
    uint32_t local_id;
    uint32_t start_pos;  // F
    uint32_t src_id;
    uint32_t ch_override;
    uint32_t dtype;
    uint8_t mode;
    uint8_t reserved1[3];
    uint32_t use_count;
    uint32_t reserved2;
} fw_gdma_ld_itm_extend_neuron_t;
static_assert(sizeof(fw_gdma_ld_itm_extend_neuron_t) == 48);
static_assert(offsetof(fw_gdma_ld_itm_extend_neuron_t, local_addr) == 8);
static_assert(offsetof(fw_gdma_ld_itm_extend_neuron_t, local_id) == 16);
static_assert(offsetof(fw_gdma_ld_itm_extend_neuron_t, start_pos) == 20);
static_assert(offsetof(fw_gdma_ld_itm_extend_neuron_t, src_id) == 24);
static_assert(offsetof(fw_gdma_ld_itm_extend_neuron_t, ch_override) == 28);
static_assert(offsetof(fw_gdma_ld_itm_extend_neuron_t, dtype) == 32);
static_assert(offsetof(fw_gdma_ld_itm_extend_neuron_t, mode) == 36);
static_assert(offsetof(fw_gdma_ld_itm_extend_neuron_t, use_count) == 40);

// Type 1: store a local tensor to a network output.
typedef struct __attribute__((packed)) fw_gdma_st_out_neuron_t {
    uint32_t local_addr;
    uint16_t local_id;
    uint16_t reserved0;
    uint32_t ch_info;  // bits 0-15 channel offset, bits 16-31 destination channels (0: own)
    uint32_t dst_id;   // used when the destination channel count is non-zero
    uint32_t reserved1;
    uint32_t dtype;
    uint32_t reserved2;
} fw_gdma_st_out_neuron_t;
static_assert(sizeof(fw_gdma_st_out_neuron_t) == 28);
static_assert(offsetof(fw_gdma_st_out_neuron_t, local_id) == 4);
static_assert(offsetof(fw_gdma_st_out_neuron_t, ch_info) == 8);
static_assert(offsetof(fw_gdma_st_out_neuron_t, dst_id) == 12);
static_assert(offsetof(fw_gdma_st_out_neuron_t, dtype) == 20);

// Type 3: store a local tensor to an intermediate tensor.
typedef struct __attribute__((packed)) fw_gdma_st_itm_neuron_t {
    uint64_t dst_addr;  // stream terms; 0: the network output address of the destination id
    uint32_t local_addr;
    uint16_t local_id;
    uint16_t reserved0;
    uint32_t ch_info;
    uint32_t dst_id;
    uint32_t reserved1;
    uint32_t dtype;
    uint64_t reserved2;
} fw_gdma_st_itm_neuron_t;
static_assert(sizeof(fw_gdma_st_itm_neuron_t) == 40);
static_assert(offsetof(fw_gdma_st_itm_neuron_t, local_addr) == 8);
static_assert(offsetof(fw_gdma_st_itm_neuron_t, local_id) == 12);
static_assert(offsetof(fw_gdma_st_itm_neuron_t, ch_info) == 16);
static_assert(offsetof(fw_gdma_st_itm_neuron_t, dst_id) == 20);
static_assert(offsetof(fw_gdma_st_itm_neuron_t, dtype) == 28);

// Type 7: move between two global tensors.
typedef struct __attribute__((packed)) fw_gdma_mv_itm_neuron_t {
    uint64_t src_addr;
    uint64_t dst_addr;
    uint32_t src_info;  // bits 0-15 source id, bits 16-31 source channels
    uint32_t dst_info;  // bits 0-15 destination channel offset, bits 16-31 destination channels
    uint32_t dst_id;
    uint32_t dtype;
    uint64_t reserved;
} fw_gdma_mv_itm_neuron_t;
static_assert(sizeof(fw_gdma_mv_itm_neuron_t) == 40);
static_assert(offsetof(fw_gdma_mv_itm_neuron_t, dst_addr) == 8);
static_assert(offsetof(fw_gdma_mv_itm_neuron_t, src_info) == 16);
static_assert(offsetof(fw_gdma_mv_itm_neuron_t, dst_info) == 20);
static_assert(offsetof(fw_gdma_mv_itm_neuron_t, dst_id) == 24);
static_assert(offsetof(fw_gdma_mv_itm_neuron_t, dtype) == 28);

// Type 8: move into a network output.
typedef struct __attribute__((packed)) fw_gdma_mv_out_neuron_t {
    uint64_t src_addr;
    uint32_t src_info;
    uint32_t dst_info;
    uint32_t dst_id;
    uint32_t dtype;
    uint64_t reserved;
} fw_gdma_mv_out_neuron_t;
static_assert(sizeof(fw_gdma_mv_out_neuron_t) == 32);
static_assert(offsetof(fw_gdma_mv_out_neuron_t, src_info) == 8);
static_assert(offsetof(fw_gdma_mv_out_neuron_t, dst_info) == 12);
static_assert(offsetof(fw_gdma_mv_out_neuron_t, dst_id) == 16);
static_assert(offsetof(fw_gdma_mv_out_neuron_t, dtype) == 20);

// Type 4: load a coefficient.
typedef struct __attribute__((packed)) fw_gdma_coeff_t {
    uint64_t addr;  // stream terms, plus the coefficient relocation
    uint32_t local_addr;
    uint32_t ab;  // bits 0-15 A, bits 16-31 B
    uint32_t pq;  // bits 0-15 P, bits 16-31 Q
    uint8_t reuse;   // non-zero: only on the first pass
    uint8_t layout;  // 2 grouped, other plain
    uint8_t groups;  // g (layout 2)
    uint8_t reserved0;
    uint32_t dtype;
    uint8_t reserved1[12];
} fw_gdma_coeff_t;
static_assert(sizeof(fw_gdma_coeff_t) == 40);
static_assert(offsetof(fw_gdma_coeff_t, local_addr) == 8);
static_assert(offsetof(fw_gdma_coeff_t, ab) == 12);
static_assert(offsetof(fw_gdma_coeff_t, pq) == 16);
static_assert(offsetof(fw_gdma_coeff_t, reuse) == 20);
static_assert(offsetof(fw_gdma_coeff_t, layout) == 21);
static_assert(offsetof(fw_gdma_coeff_t, groups) == 22);
static_assert(offsetof(fw_gdma_coeff_t, dtype) == 24);

// Type 5: load a coefficient laid out like a neuron.
typedef struct __attribute__((packed)) fw_gdma_coeff_neuron_t {
    uint64_t addr;
    uint32_t local_addr;
    uint32_t w_ch;       // bits 0-15 W, bits 16-31 ch
    uint32_t step_pad;   // bits 0-15 h step, bits 16-31 top padding rows
    uint32_t h_window;   // bits 0-15 H, bits 16-31 rows of one slice window
    uint8_t flags;       // bits 0-3 reuse, bits 4-7 an output-info record follows
    uint8_t batch_free;  // non-zero: one batch at batch index 0
    uint16_t reserved0;
    uint32_t dtype;
    uint32_t register_flag;
    uint32_t tensor_id;
    uint32_t reserved1;
    uint32_t use_count;
} fw_gdma_coeff_neuron_t;
static_assert(sizeof(fw_gdma_coeff_neuron_t) == 48);
static_assert(offsetof(fw_gdma_coeff_neuron_t, local_addr) == 8);
static_assert(offsetof(fw_gdma_coeff_neuron_t, w_ch) == 12);
static_assert(offsetof(fw_gdma_coeff_neuron_t, step_pad) == 16);
static_assert(offsetof(fw_gdma_coeff_neuron_t, h_window) == 20);
static_assert(offsetof(fw_gdma_coeff_neuron_t, flags) == 24);
static_assert(offsetof(fw_gdma_coeff_neuron_t, batch_free) == 25);
static_assert(offsetof(fw_gdma_coeff_neuron_t, dtype) == 28);
static_assert(offsetof(fw_gdma_coeff_neuron_t, register_flag) == 32);
static_assert(offsetof(fw_gdma_coeff_neuron_t, tensor_id) == 36);
static_assert(offsetof(fw_gdma_coeff_neuron_t, use_count) == 44);

// The steps, as gdma_func_map holds them: called with the read pointer at
// the record and layer_param_size set to its size.
void dynamic_load_neuron_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, int first_pass);
void dynamic_store_neuron_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, int first_pass);
void dynamic_move_neuron_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, int first_pass);
void dynamic_load_coeff_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, int first_pass);
void dynamic_load_coeff_neuron_ctrl(dynamic_context_t *ctx, pipe_slot_t *slot, int first_pass);

#endif
