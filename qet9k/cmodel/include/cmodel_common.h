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

#endif
