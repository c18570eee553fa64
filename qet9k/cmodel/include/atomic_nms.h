#ifndef ATOMIC_NMS_H
#define ATOMIC_NMS_H

// The NMS engine's model (engine 4). Hard NMS walks the boxes in index order
// over an n x n byte matrix (bit 0 of entry (a, b) set: box b survives kept
// box a); soft NMS repeatedly keeps the best remaining score and multiplies
// the working scores by the kept box's row of FP32 decay factors. Both write
// ceil(n / 8) bytes, box i in bit i % 8 of byte i / 8. The matrix, the scores
// and the result are checked against the node's memories before anything is
// read or written.

#include <stdint.h>

#include "qk_export.h"

typedef struct NMS_PARAM {
    uint32_t is_soft;
    uint64_t coeff_addr;
    uint64_t score_addr;
    uint64_t res_addr;
    uint32_t box_num;   // 24 bits
    uint32_t keep_num;  // 24 bits; 0 keeps up to box_num
    uint32_t threshold; // soft NMS: FP32 bits
} NMS_PARAM;

QK_EXTERN_C_BEGIN

QK_EXPORT void read_nms_reg(const uint32_t *cmd, NMS_PARAM *param);
QK_EXPORT void cmodel_hard_nms(int node_idx, const NMS_PARAM *param);
QK_EXPORT void cmodel_soft_nms(int node_idx, const NMS_PARAM *param);

QK_EXTERN_C_END

#endif
