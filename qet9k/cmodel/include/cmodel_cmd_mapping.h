#ifndef CMODEL_CMD_MAPPING_H
#define CMODEL_CMD_MAPPING_H

// Short command forms of the tensor engine and the DMA engine: the size of a
// command as its own header tells it, and its widening to the long layout.

#include <stdint.h>

#include "qk_export.h"

QK_EXTERN_C_BEGIN

// Size in bytes of the command that starts at cmd (16, 32, 48, 64, 96, 128,
// 132, 144 or 160). Reads the first two words only, so cmd may be the head of
// a command inside a longer stream. An unknown short family or DMA type, or
// an engine value outside 0..4, stops the model.
QK_EXPORT uint32_t get_cmd_bytesize(const void *cmd, int eng_id);

// Long form of a command. A command that is already long (and every command
// of an engine without short forms) comes back as cmd itself. A short one is
// widened into long_buf, which the caller provides (at least the engine's long
// size; the engine threads pass their 168-byte command buffer): zero-filled to
// the long size, then its fields moved by the family's map; long_buf is
// returned. Only the short command's own bytes are read.
QK_EXPORT const uint32_t *cmd_mapping(int node_idx, const void *cmd, int eng_id,
                                      uint32_t *long_buf);

QK_EXTERN_C_END

#endif
