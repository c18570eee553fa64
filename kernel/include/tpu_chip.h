#ifndef TPU_CHIP_H
#define TPU_CHIP_H

// The chip as the kernel interface sees it: constants, unified local-address
// arithmetic, layout sizes, the four default stride layouts, bank ranges,
// host pointers into the current node's memories, and the cache maintenance
// calls. Counts and strides are in elements, sizes in bytes.
//
// Default layouts (the contract every transfer and operation relies on):
//   aligned       w 1, h W, c align(H * W, eu), n c * ceil((start + C) / 64)
//   compact       w 1, h W, c H * W,            n as above
//   line aligned  w 1, h align(W, eu), c h * H, n as above
//   continuous    w 1, h W, c H * W,            n C * H * W
// where eu is tpu_eu_num(dtype) and start the lane of the first channel
// (n is 0 when start + C is 0). Local tensors default to aligned, tensors in
// global memory or L2 SRAM to continuous.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// An inclusive range of bank indices.
typedef struct range_t {
    int32_t start;
    int32_t end;
} range_t;
static_assert(sizeof(range_t) == 8);
static_assert(offsetof(range_t, start) == 0);
static_assert(offsetof(range_t, end) == 4);

QK_EXTERN_C_BEGIN

// ---- constants ---------------------------------------------------------------
QK_EXPORT int tpu_npu_num(void);                         // 64 lanes
QK_EXPORT int tpu_local_mem_size_per_npu(void);          // 0x40000 bytes
QK_EXPORT int tpu_bank_num(void);                        // 16 banks of 0x4000 bytes
QK_EXPORT int tpu_l2_sram_size(void);                    // 0x1FB000 bytes
QK_EXPORT global_addr_t tpu_l2_sram_get_start_addr(void);      // 0x10000000
QK_EXPORT global_addr_t tpu_global_mem_get_start_addr(void);   // 0x100000000
QK_EXPORT global_addr_t tpu_local_mem_get_start_addr(void);    // 0x8000000
QK_EXPORT int tpu_gdma_move_max_wstride_byte_len(void);  // 128
QK_EXPORT int tpu_cache_line_size(void);                 // 64
// Largest extent of dimension index (0 N, 1 C, 2 H, 3 W) in one DMA command:
// 65535; 0 for any other index.
QK_EXPORT int tpu_gdma_shape_limit(int index);
// Elements of one aligned lane row: 16, 32 or 64 by element size; an unknown
// type (the 4-bit ones included) is refused under the assertion switch and
// gives 0 without it.
QK_EXPORT int tpu_eu_num(data_type_t dtype);

// ---- unified local addresses (lane << 18 | offset) -----------------------------
QK_EXPORT int tpu_npu_index(local_addr_t addr);
QK_EXPORT uint32_t tpu_npu_addr(local_addr_t addr);
QK_EXPORT int tpu_bank_index(local_addr_t addr);
// Byte offset within its lane of channel c of a tensor starting in lane 0.
QK_EXPORT int tpu_npu_c_offset(int c, int c_stride, data_type_t dtype);
// Unified-address offset of channel c of a tensor starting in lane 0.
QK_EXPORT int tpu_unified_c_offset(int c, int c_stride, data_type_t dtype);
// Channels of the busiest lane when c channels start in lane start_npu.
QK_EXPORT int tpu_channle_num_per_npu(int start_npu, int c);

// ---- layout sizes --------------------------------------------------------------
QK_EXPORT uint32_t tpu_aligned_feature_size(uint32_t h, uint32_t w, data_type_t dtype);
QK_EXPORT int tpu_get_local_cstride(int h, int w, bool align, data_type_t dtype);
QK_EXPORT int tpu_get_local_nstride(int c_stride, int c, int start_npu);
QK_EXPORT int tpu_get_local_size(const dim4 *shape, data_type_t dtype, int start_npu,
                                 bool align);

// ---- default strides -----------------------------------------------------------
QK_EXPORT void tpu_aligned_stride(dim4 *stride, int start_npu, const dim4 *shape,
                                  data_type_t dtype);
// Returns the c stride.
QK_EXPORT int tpu_compact_stride(dim4 *stride, int start_npu, const dim4 *shape);
// Returns the c stride.
QK_EXPORT int tpu_line_aligned_stride(dim4 *stride, int start_npu, const dim4 *shape,
                                      data_type_t dtype);
// Returns the n stride.
QK_EXPORT int tpu_continuous_stride(dim4 *stride, const dim4 *shape);

// ---- bank ranges ---------------------------------------------------------------
// Banks of the bytes [addr, addr + size).
QK_EXPORT range_t tpu_bank_range(local_addr_t addr, int size);
QK_EXPORT bool tpu_range_overlapped(const range_t *a, const range_t *b);
// True at the first pair i < j that overlaps; num must be at least 2.
QK_EXPORT bool tpu_any_range_overlapped(const range_t *ranges, int num);

// ---- host pointers into the current node's memories ----------------------------
// Device addresses usually come from request records: an address outside
// global memory is refused whatever the assertion switch says. The pointer
// names one byte; a caller that reads or writes a run checks its end itself.
QK_EXPORT void *tpu_global_mem_addr(global_addr_t addr);
QK_EXPORT void *tpu_local_mem_addr(int start_idx, uint32_t addr);
QK_EXPORT void *tpu_local_mem_addr_unified(local_addr_t addr);
QK_EXPORT void *tpu_l2_sram_addr(global_addr_t addr);

// ---- cache maintenance (alignment checks only in the model) --------------------
QK_EXPORT void tpu_flush_cache(global_addr_t address, uint64_t size);
QK_EXPORT void tpu_invalidate_cache(global_addr_t address, uint64_t size);

QK_EXTERN_C_END

#endif
