#ifndef TPU_PRINT_H
#define TPU_PRINT_H

// Debug printers of the kernel interface: one element, or a whole tensor of
// local or global memory, on standard output, for a developer who needs to
// look at data in the middle of a kernel. Every element address is checked
// against the memory it must lie in before anything is read, whatever the
// assertion switch says.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

QK_EXTERN_C_BEGIN

// One element and a blank: "0x%08x " for 32-bit integers, "%f " for DT_FP32,
// "0x%04x " for 16-bit integers, "0x%02x " for 8-bit and 4-bit types, "%f "
// of the FP32 value for DT_FP16 and DT_BFP16; nothing for any other code.
QK_EXPORT void tpu_print_value(const void *ptr, data_type_t dtype);

// A tensor at byte offset of the lanes, channel 0 in lane start_idx (stride
// null: the aligned layout from that lane). Header line, then one
// "(n,c,h): " row of W elements per n, c and h.
QK_EXPORT void tpu_print_local_mem_data(uint32_t offset, int start_idx, const dim4 *shape,
                                        const dim4 *stride, data_type_t dtype);

// A tensor of global memory (stride null: the continuous layout).
QK_EXPORT void tpu_print_global_mem_data(global_addr_t addr, const dim4 *shape,
                                         const dim4 *stride, data_type_t dtype);

QK_EXTERN_C_END

#endif
