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

#ifdef __cplusplus
namespace qk {

// get_reg_id_val inline, for the encoders and decoders that touch every
// command's fields: with a constant id the field's word, shift and mask are
// fixed when it is compiled. An id of a length no field has takes
// get_reg_id_val's check.
[[gnu::always_inline]] inline uint64_t cmd_field(const uint32_t *cmd, uint32_t reg_id) {
    const uint32_t len = reg_id >> 16, offset = reg_id & 0xffff;
    if (!(len > 0 && (len <= 32 || len == 64))) return get_reg_id_val(cmd, reg_id);
    const uint32_t w = offset / 32, b = offset % 32;
    if (len == 64) return (uint64_t)cmd[w] | (uint64_t)cmd[w + 1] << 32;
    uint64_t v = cmd[w] >> b;
    if (b + len > 32) v |= (uint64_t)cmd[w + 1] << (32 - b);
    if (len == 32) return v & 0xffffffffull;
    return v & ((1ull << len) - 1);
}

// set_reg_id_val inline for a value that fits a field of up to 32 bits; any
// other id or value takes the exported writer, with its checks.
[[gnu::always_inline]] inline void write_field(uint32_t *cmd, uint32_t reg_id, uint64_t val) {
    const uint32_t len = reg_id >> 16, offset = reg_id & 0xffff;
    if (len == 0 || len > 32 || val >> len != 0) {
        set_reg_id_val(cmd, reg_id, val);
        return;
    }
    const uint32_t w = offset / 32, b = offset % 32;
    const uint64_t field = (1ull << len) - 1;
    if (b + len <= 32) {
        const uint32_t mask = (uint32_t)(field << b);
        cmd[w] = (cmd[w] & ~mask) | ((uint32_t)(val << b) & mask);
        return;
    }
    const uint32_t high_mask = (1u << (b + len - 32)) - 1;
    cmd[w] = (cmd[w] & ~(~0u << b)) | (uint32_t)(val << b);
    cmd[w + 1] = (cmd[w + 1] & ~high_mask) | ((uint32_t)(val >> (32 - b)) & high_mask);
}

}  // namespace qk
#endif

#endif
