#ifndef DYNAMIC_INSPECT_H
#define DYNAMIC_INSPECT_H

// Debug printers of the dynamic runtime: the first values of a tensor on
// standard output, from its host data or from global memory. Nothing is
// followed by a newline except the line of show_tensor_basic_info.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "dynamic_context.h"
#include "qk_export.h"

// n consecutive values of T, each followed by one blank. Instances: float,
// signed char, unsigned char, short, unsigned short, int, unsigned int; the
// byte-wide ones print integers, never characters.
template <typename T>
QK_EXPORT void print_memory(const void *data, size_t n);

QK_EXTERN_C_BEGIN

// " < ", at most limit of the count values at addr, "..." when limit < count,
// then ">". dtype is a qk_data_type_t code up to 8.
QK_EXPORT void print_global_tensor(global_addr_t addr, int32_t count, int32_t limit,
                                   uint32_t dtype);

// One line about a tensor of a run: id, address, type, dims, element count,
// shape, and the first 16 values of its host data, or of global memory when
// flag is set and it has none.
QK_EXPORT void show_tensor_basic_info(const dynamic_tensor_info_t *info, const char *name,
                                      int32_t flag);

QK_EXTERN_C_END

#endif
