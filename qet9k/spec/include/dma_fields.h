#ifndef DMA_FIELDS_H
#define DMA_FIELDS_H

// DMA command fields as the DMA model reads them where its reading differs
// from the encoders' layout in cmd_fields.h.

#include "cmd_fields.h"

// The high part of the third address (mask of a masked select, index of a
// gather or scatter): the model takes the whole word 21, so a command with a
// reserved bit set above bit 679 names an address in no memory.
inline constexpr uint32_t GDMA_THIRD_ADDR_H32 = qk_fields::field(672, 32);

// Row gather and scatter: the model reads the row width (source and
// destination W) from the low 16 bits of word 12.
inline constexpr uint32_t GDMA_SG_W16 = qk_fields::field(384, 16);

static_assert(reg_id_offset(GDMA_THIRD_ADDR_H32) == reg_id_offset(GDMA_THIRD_ADDR_H8));
static_assert(reg_id_offset(GDMA_SG_W16) == reg_id_offset(GDMA_SG_W));

#endif
