#ifndef ATOMIC_SORT_H
#define ATOMIC_SORT_H

// The SORT engine's model (engine 3): one command sorts (top-k, optionally
// with indices), lists the distinct keys with their counts (unique), finds
// the k-th smallest key, or lists the most frequent keys (mode), on a flat
// vector of 32-bit keys in any of the node's memories. Key types: 0 FP32,
// 1 INT32, 2 UINT32; 3 compares nothing. The counts are checked and every
// region read or written is checked against the node's memories before
// anything is copied.

#include <stdint.h>

#include "qk_export.h"

typedef struct SORT_PARAM {
    uint64_t src_data_addr;
    uint64_t src_idx_addr;
    uint64_t dst_data_addr;
    uint64_t dst_idx_addr;
    uint64_t cnt_addr;
    int32_t topk;  // the k of k-th value
    int32_t len;
    uint32_t data_type;
    uint8_t sorted;
    uint8_t unique_enable;
    uint8_t kthvalue_enable;
    uint8_t mode_enable;
    uint8_t is_descend;
    uint8_t idx_enable;
    uint8_t idx_auto;
} SORT_PARAM;

QK_EXTERN_C_BEGIN

QK_EXPORT void read_sort_reg(const uint32_t *cmd, SORT_PARAM *param);
QK_EXPORT void cmodel_sort(int node_idx, const SORT_PARAM *param);
// Whether the regions cmodel_sort takes for these fields (keys, given
// indices, outputs, output indices) lie in the node's memories (nonzero);
// with refuse, the first that does not ends the process with cmodel_sort's
// message. For layers that look for the first sort of many that would be
// refused before they issue any.
QK_EXPORT int cmodel_sort_regions_inside(int node_idx, const SORT_PARAM *param, int refuse);
QK_EXPORT void cmodel_unique(int node_idx, const SORT_PARAM *param);
QK_EXPORT void cmodel_kthvalue(int node_idx, const SORT_PARAM *param);
QK_EXPORT void cmodel_mode(int node_idx, const SORT_PARAM *param);

// The counting step of unique for one key type (0 FP32, 1 INT32, 2 UINT32):
// writes the distinct keys to out_keys and their counts to out_cnts and
// returns how many there are. FP32 keys that compare equal (zeros of either
// sign, denormals read as zero) count as one key, kept as first seen; each
// NaN pattern is a key of its own, after all numbers. Sorted: ascending key
// order; otherwise in order of first occurrence.
QK_EXPORT uint32_t unique_core(uint32_t data_type, const uint32_t *keys, uint32_t *out_keys,
                               int32_t *out_cnts, uint32_t len, int sorted);

QK_EXTERN_C_END

#endif
