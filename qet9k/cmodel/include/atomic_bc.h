#ifndef ATOMIC_BC_H
#define ATOMIC_BC_H

// The four lane moves of the tensor engine's transpose and lane-move family
// (bd_func 5, eu_type 2 to 5). atomic_bc, which picks one by eu_type, and the
// C/W transpose atomic_cw_transpose (eu_type 0 and 1) are declared in
// atomic_models.h. Each move takes the node index and the long command.

#include <stdint.h>

#include "qk_export.h"

QK_EXTERN_C_BEGIN

// eu_type 2: the tensor at the source, read whole, written at the destination.
QK_EXPORT void atomic_lane_copy(int node_idx, const uint32_t *cmd);
// eu_type 3: each batch item of a one-channel tensor into C consecutive lanes.
QK_EXPORT void atomic_lane_broad(int node_idx, const uint32_t *cmd);
// eu_type 4: W static-memory elements into each of C lanes.
QK_EXPORT void atomic_static_broad(int node_idx, const uint32_t *cmd);
// eu_type 5: C static-memory elements, element k into channel k.
QK_EXPORT void atomic_static_distribute(int node_idx, const uint32_t *cmd);

QK_EXTERN_C_END

#endif
