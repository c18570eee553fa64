/*
 * Declares the model entry points with one shared signature, so a single function-pointer type can
 * hold any of them; they return void, so the call itself hands no status back.
 */
#ifndef ATOMIC_MODELS_H
#define ATOMIC_MODELS_H

// Entry points of the instruction models. Each takes the node index and the
// command in its long layout (atomic_sys: the system command as queued).

#include <stdint.h>

#include "qk_export.h"

QK_EXTERN_C_BEGIN

QK_EXPORT void atomic_conv(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_pooling_depthwise(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_roi_pooling(int node_idx, const uint32_t *cmd);
// The models the pooling/depthwise entry chooses from by eu_type.
QK_EXPORT void atomic_pooling(int node_idx, const uint32_t *cmd);
// Takes eu_type 0, or 2 for relu, while atomic_pooling takes 1 and 4; the record readers treat
// another model's eu_type as fatal, so choose before calling.
QK_EXPORT void atomic_depthwise(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_roi_depthwise(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_mm(int node_idx, const uint32_t *cmd);
// Handles sub-types 4, 5 and 6 of bd_func 2.
QK_EXPORT void atomic_mm2(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_tensor_arithmetic(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_sequence_generate(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_rqdq(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_bc(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_cw_transpose(int node_idx, const uint32_t *cmd);
// Shares bd_func 6 with atomic_sgl, so the operation code picks the model: 13 belongs here, 17 to
// atomic_sgl.
QK_EXPORT void atomic_sg(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_sgl(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_special_func(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_fused_linear(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_fused_cmp(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_vector_correlation(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_sys(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_global_dma(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_gde(int node_idx, const uint32_t *cmd);
// Works on flat vectors of 32-bit keys, with no lane mask in its record.
QK_EXPORT void atomic_sort(int node_idx, const uint32_t *cmd);
QK_EXPORT void atomic_nms(int node_idx, const uint32_t *cmd);

QK_EXTERN_C_END

#endif
