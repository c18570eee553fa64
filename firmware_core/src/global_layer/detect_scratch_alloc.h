#ifndef DETECT_SCRATCH_ALLOC_H
#define DETECT_SCRATCH_ALLOC_H

// Bump allocators of the detection layers: one lane offset in local memory
// and one L2 SRAM address per layer family, kept per firmware thread. There
// is no free list: a phase takes a mark (an allocation of size 0, alignment
// 1) and resets to it at its end.
//
// The checks run under the assertion switch ("[ERR] ...", exit 233) and name
// the family's source path. With the switch off an allocation that would end
// past its memory is still refused, in the unconditional form; a reset sets
// the offset as given and the next allocation refuses it.

#include <stdint.h>

namespace qk::detect_scratch {

enum family_id : int {
    FAMILY_PROPOSAL = 0,
    FAMILY_SSD = 1,
    FAMILY_YOLOV3 = 2,
    FAMILY_YOLOV5 = 3,
    FAMILY_COUNT = 4,
};

struct family_state {
    uint32_t local_mem_offset;  // first free byte of a lane; 0 at load
    uint64_t l2sram_offset;     // first free L2 SRAM address; all ones at load
};

// The calling thread's state of a family.
family_state &state_of(family_id family);
// The printed path of a family's checks.
const char *family_path(family_id family);

// (offset + align - 1) & -align; size added unrounded.
uint32_t local_mem_alloc(family_id family, uint32_t size, uint32_t align);
void local_mem_reset(family_id family, uint32_t offset);
uint64_t l2sram_alloc(family_id family, uint64_t size, uint64_t align);
void l2sram_reset(family_id family, uint64_t offset);

// Start of a layer call: the L2 pointer at the L2 start, then both resets.
void start_call(family_id family);

}  // namespace qk::detect_scratch

#endif
