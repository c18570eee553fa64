#ifndef CMODEL_COMMON_H
#define CMODEL_COMMON_H

// Command-word field access shared by the encoders and the models.

#include <stdint.h>

#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Reads the field named by the packed id (len << 16 | offset), zero-extended.
QK_EXPORT uint64_t get_reg_id_val(const uint32_t *cmd, uint32_t reg_id);
// Writes the field; every other bit keeps its value.
QK_EXPORT void set_reg_id_val(uint32_t *cmd, uint32_t reg_id, uint64_t val);
// Long command size in bytes of an engine (0..4).
QK_EXPORT uint32_t get_long_cmd_bytesize(int engine_id);

QK_EXTERN_C_END

namespace qk {

// get_reg_id_val inline, for the decoders that read every command's fields:
// with a constant id the field's word, shift and mask are fixed when it is
// compiled. An id of a length no field has takes get_reg_id_val's check.
inline uint64_t cmd_field(const uint32_t *cmd, uint32_t reg_id) {
    const uint32_t len = reg_id >> 16, offset = reg_id & 0xffff;
    if (!(len > 0 && (len <= 32 || len == 64))) return get_reg_id_val(cmd, reg_id);
    const uint32_t w = offset / 32, b = offset % 32;
    if (len == 64) return (uint64_t)cmd[w] | (uint64_t)cmd[w + 1] << 32;
    uint64_t v = cmd[w] >> b;
    if (b + len > 32) v |= (uint64_t)cmd[w + 1] << (32 - b);
    if (len == 32) return v & 0xffffffffull;
    return v & ((1ull << len) - 1);
}

}  // namespace qk

#endif
