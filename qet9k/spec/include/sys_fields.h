#ifndef SYS_FIELDS_H
#define SYS_FIELDS_H

// Fields of the tensor engine's 16-byte system command (bd_func 15), beside
// the header fields of cmd_fields.h.

#include "cmd_fields.h"

inline constexpr uint32_t SYS_STERM_VALID = qk_fields::field(50, 1);  // mask for the next command
inline constexpr uint32_t SYS_LTERM_VALID = qk_fields::field(51, 1);  // mask until cleared
inline constexpr uint32_t SYS_OPERAND = qk_fields::field(64, 64);     // lane mask or local address
inline constexpr uint32_t SYS_OPERAND_L32 = qk_fields::field(64, 32); // local address operand

#endif
