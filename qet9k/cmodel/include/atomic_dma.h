#ifndef ATOMIC_DMA_H
#define ATOMIC_DMA_H

// The DMA engine model (engine 1). The engine entry atomic_global_dma is
// declared in atomic_models.h; this header holds what the rest of the system
// reads from the model: the operand view, the local-offset split and the
// per-node filter count of the masked-select and nonzero commands.

#include <stddef.h>
#include <stdint.h>

#include "qk_export.h"

QK_EXTERN_C_BEGIN

// One tensor operand of a DMA command as the tensor move, the gather and the
// scatter see it. Strides are in elements. For local memory, channel c lies
// in lane (mem_idx + c) % 64 at channel slot (mem_idx + c) / 64, and mem_base
// is the offset within the lane; for the other memories mem_base is the
// offset from the memory's start.
typedef struct neuron_info_t {
    uint64_t offset;       // offset of the operand in its memory
    int32_t is_localmem;
    uint32_t nsize;
    int32_t format;        // PREC
    uint32_t csize;
    uint32_t hsize;
    uint32_t wsize;
    uint32_t nstride;
    uint32_t cstride;
    uint32_t hstride;
    uint32_t wstride;
    uint32_t type_len;     // element size in bytes
    uint32_t mem_idx;      // start lane (local memory only)
    uint64_t mem_base;
} neuron_info_t;

// Splits an offset into local memory (lane * mem_size + offset within the
// lane) into its start lane and its offset within the lane. Either out
// pointer may be null. An offset at or past mem_num * mem_size stops.
QK_EXPORT void convert_localmem_start_offset(uint64_t base, int mem_num, int mem_size,
                                             int *mem_idx, uint64_t *mem_base);

// A layer's operand of len bytes at addr (a source, or a destination when
// is_dst is nonzero), checked over its whole extent before the layer issues
// its first command, by the range check of the tensor move: an operand that
// starts in global memory or L2 SRAM and runs past its end is refused with
// the move's own message, whatever the switch. An address in no memory or in
// local memory is left to the commands.
QK_EXPORT void cmodel_dma_check_operand(uint64_t addr, uint64_t len, int is_dst);

// The system-memory side of one tensor move (len bytes of elements of
// type_len bytes at addr; the source, or the destination when is_dst is
// nonzero) checked as the move checks it when it runs: its alignment, the
// memory it starts in, then its range, each refused with the move's own
// message. For layers that find the first move of their order that would be
// refused before they issue any. An address past 40 bits is left to the
// commands.
QK_EXPORT void cmodel_dma_check_move(uint64_t addr, uint64_t len, uint32_t type_len, int is_dst);

// Whether cmodel_dma_check_move would refuse that move (nonzero), without
// refusing it: for layers that look for the first refused move of their
// order before they decide when to refuse it.
QK_EXPORT int cmodel_dma_move_refused(uint64_t addr, uint64_t len, uint32_t type_len, int is_dst);

// A matrix of len bytes at addr that a layer moves whole with matrix moves,
// checked before its first command as the matrix move checks its rows in
// system memory: one that starts in global memory or L2 SRAM and runs past
// its end is refused with that move's message.
QK_EXPORT void cmodel_dma_check_matrix_operand(uint64_t addr, uint64_t len);

// Both sides of one system-to-system tensor move (dst_len and src_len bytes
// of type_len-byte elements), checked in the order the move checks them
// when it runs: the destination's alignment, the source's alignment and
// memory, the destination's memory, then the source's range and the
// destination's; each refused with the move's own message. An address past
// 40 bits is checked as the command carries it (its low 40 bits).
QK_EXPORT void cmodel_dma_check_copy(uint64_t dst, uint64_t dst_len, uint64_t src,
                                     uint64_t src_len, uint32_t type_len);

// Returns the number of elements that the last masked select or nonzero of
// the calling thread's node wrote, and resets the count to 0. The caller
// waits first until the node's DMA engine has finished those commands.
QK_EXPORT uint32_t get_gdma_filter_res_num(void);

QK_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(neuron_info_t) == 64);
static_assert(offsetof(neuron_info_t, offset) == 0);
static_assert(offsetof(neuron_info_t, is_localmem) == 8);
static_assert(offsetof(neuron_info_t, nsize) == 12);
static_assert(offsetof(neuron_info_t, format) == 16);
static_assert(offsetof(neuron_info_t, csize) == 20);
static_assert(offsetof(neuron_info_t, hsize) == 24);
static_assert(offsetof(neuron_info_t, wsize) == 28);
static_assert(offsetof(neuron_info_t, nstride) == 32);
static_assert(offsetof(neuron_info_t, cstride) == 36);
static_assert(offsetof(neuron_info_t, hstride) == 40);
static_assert(offsetof(neuron_info_t, wstride) == 44);
static_assert(offsetof(neuron_info_t, type_len) == 48);
static_assert(offsetof(neuron_info_t, mem_idx) == 52);
static_assert(offsetof(neuron_info_t, mem_base) == 56);

namespace qk::model {

// How the matrix move writes whole sections into the lanes. LANE_WRITES_AUTO,
// the model's own choice: the move copies its first section with ordinary
// stores, times them, and writes the rest with streaming stores when those
// stores had to fetch their line (from another core that holds the lanes, or
// from memory). LANE_WRITES_PLAIN and LANE_WRITES_STREAM fix the choice for
// every move, so that tests can compare the two; the bytes written are the
// same whatever the choice.
enum lane_writes { LANE_WRITES_AUTO, LANE_WRITES_PLAIN, LANE_WRITES_STREAM };
void set_lane_writes(lane_writes mode);

}  // namespace qk::model
#endif

#endif
