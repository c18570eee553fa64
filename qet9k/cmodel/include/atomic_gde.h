#ifndef ATOMIC_GDE_H
#define ATOMIC_GDE_H

// The GDE engine's model (engine 2, line gather): copies rows of a source
// table chosen by a list of unsigned 32-bit indices into consecutive
// destination rows; an index outside [start, end] gives a row of the constant
// (fill flag set) or leaves the row alone. Every region is checked over its
// whole extent against the node's memories before anything is copied.

#include <stdint.h>

#include "qk_export.h"

typedef struct GDE_PARAM {
    uint64_t src_data_addr;
    uint64_t index_addr;
    uint64_t dst_data_addr;
    uint32_t src_h;     // not used by the model
    uint32_t src_w;     // elements per row
    uint32_t data_type; // 0 one byte, 1 two bytes, any other four bytes
    uint32_t index_num;
    uint32_t start_index;
    uint32_t end_index;
    uint32_t is_fill_const;
    uint32_t const_value;
} GDE_PARAM;

QK_EXTERN_C_BEGIN

QK_EXPORT void read_gde_reg(const uint32_t *cmd, GDE_PARAM *param);

QK_EXTERN_C_END

#endif
