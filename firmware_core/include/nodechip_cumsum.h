#ifndef NODECHIP_CUMSUM_H
#define NODECHIP_CUMSUM_H

// Running sum of a dense floating-point N x C x H x W tensor in global memory
// along one dimension: output[.., k, ..] = input[.., 0, ..] + .. +
// input[.., k, ..]. Every slice along the axis is held in one lane's local
// memory at once; the layer does not slice, so a tensor whose slices exceed
// one lane is refused. The additions are floating-point tensor-engine
// additions in slice order.

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// axis 0 to 3; n, c, h and w above 0. Prints "nodechip_cumsum axis = <axis>:"
// first; every refusal holds whatever the assertion switch. Issues commands
// only.
QK_EXPORT void nodechip_cumsum(global_addr_t input_global_addr, global_addr_t output_global_addr,
                               int axis, int n, int c, int h, int w, data_type_t dtype);

QK_EXTERN_C_END

#endif
