// The NMS engine's model: hard NMS over a byte matrix of survive/suppress
// entries, soft NMS over scores and a matrix of FP32 decay factors. The
// matrix (n x n entries, sized in 64 bits), the scores and the ceil(n / 8)
// result bytes are checked against the node's memories before anything is
// read or written. When the mask is written the model raises the done flag
// and counts the command finished.
#include "atomic_nms.h"

#include <string.h>

#include "atomic_aux_common.h"
#include "atomic_models.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_common.h"
#include "cmodel_memory.h"
#include "cmodel_runtime.h"
#include "qk_fatal.h"

static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_nms";

namespace {

using qk::model::aux_array;

uint8_t *region(int node, const char *func, const char *field, uint64_t addr, uint64_t bytes) {
    uint8_t *p = qk::device_range_ptr(node, addr, bytes);
    QK_ASSERT_AT(p != nullptr, func, __LINE__, "region inside the node's memories",
                 "%s 0x%llx, 0x%llx bytes: outside the node's memories", field,
                 (unsigned long long)addr, (unsigned long long)bytes);
    return p;
}

uint64_t mask_bytes(uint32_t n) { return ((uint64_t)n + 7) / 8; }

// Box i in bit i % 8 of byte i / 8; bits past n are 0.
void write_mask(uint8_t *res, const uint8_t *kept, uint32_t n) {
    memset(res, 0, mask_bytes(n));
    for (uint32_t i = 0; i < n; i++)
        if (kept[i]) res[i / 8] |= (uint8_t)(1u << (i % 8));
}

float f32(uint32_t bits) {
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

}  // namespace

void read_nms_reg(const uint32_t *cmd, NMS_PARAM *p) {
    memset(p, 0, sizeof(*p));
    p->is_soft = (uint32_t)get_reg_id_val(cmd, NMS_SOFT_FLAG);
    p->coeff_addr = get_reg_id_val(cmd, NMS_COEFF_ADDR_H8) << 32 |
                    get_reg_id_val(cmd, NMS_COEFF_ADDR_L32);
    p->score_addr = get_reg_id_val(cmd, NMS_SCORE_ADDR_H8) << 32 |
                    get_reg_id_val(cmd, NMS_SCORE_ADDR_L32);
    p->res_addr = get_reg_id_val(cmd, NMS_RES_ADDR_H8) << 32 | get_reg_id_val(cmd, NMS_RES_ADDR_L32);
    p->box_num = (uint32_t)(get_reg_id_val(cmd, NMS_BOX_NUM_H8) << 16 |
                            get_reg_id_val(cmd, NMS_BOX_NUM_L16));
    p->keep_num = (uint32_t)(get_reg_id_val(cmd, NMS_KEEP_NUM_H8) << 16 |
                             get_reg_id_val(cmd, NMS_KEEP_NUM_L16));
    p->threshold = (uint32_t)get_reg_id_val(cmd, NMS_SCORE_THRESHOLD);
}

// Box 0 is kept; each kept box suppresses the later boxes whose entry in its
// row has bit 0 clear, and the first survivor after it is kept next. A box
// count of 0 writes nothing.
void cmodel_hard_nms(int node_idx, const NMS_PARAM *p) {
    const char *fn = "cmodel_hard_nms";
    const uint32_t n = p->box_num;
    if (n == 0) return;
    const uint8_t *m = region(node_idx, fn, "coeff_addr", p->coeff_addr, (uint64_t)n * n);
    uint8_t *res = region(node_idx, fn, "res_addr", p->res_addr, mask_bytes(n));
    const uint32_t k = p->keep_num ? p->keep_num : n;
    aux_array<uint8_t> kept(n, QK_SRC_PATH, fn), alive(n, QK_SRC_PATH, fn);
    memset(kept.data(), 0, n);
    memset(alive.data(), 1, n);
    kept[0] = 1;
    uint32_t current = 0, count = 1;
    while (k != 1) {
        if ((uint64_t)current + 1 >= n) break;
        const uint8_t *row = m + (uint64_t)current * n;
        uint32_t next = n;
        for (uint32_t b = current + 1; b < n; b++) {
            alive[b] = (uint8_t)(alive[b] & row[b]);
            if (next == n && (alive[b] & 1)) next = b;
        }
        if (next == n) break;
        kept[next] = 1;
        current = next;
        if (++count == k) break;
    }
    write_mask(res, kept.data(), n);
}

// Up to k times: keep the best working score not kept yet (the first of equal
// ones), stop when the threshold reaches it, decay every working score by the
// kept box's row. A kept box is never chosen again, whatever the threshold.
void cmodel_soft_nms(int node_idx, const NMS_PARAM *p) {
    const char *fn = "cmodel_soft_nms";
    const uint32_t n = p->box_num;
    if (n == 0) return;
    const uint8_t *m = region(node_idx, fn, "coeff_addr", p->coeff_addr, (uint64_t)n * n * 4);
    const uint8_t *sc = region(node_idx, fn, "score_addr", p->score_addr, (uint64_t)n * 4);
    uint8_t *res = region(node_idx, fn, "res_addr", p->res_addr, mask_bytes(n));
    const uint32_t k = p->keep_num ? p->keep_num : n;
    const float threshold = f32(p->threshold);
    aux_array<float> score(n, QK_SRC_PATH, fn), factor(n, QK_SRC_PATH, fn);
    aux_array<uint8_t> kept(n, QK_SRC_PATH, fn);
    memcpy(score.data(), sc, (size_t)n * 4);
    memset(kept.data(), 0, n);
    for (uint32_t round = 0; round < k; round++) {
        uint32_t best = n;
        for (uint32_t j = 0; j < n; j++) {
            if (kept[j]) continue;
            if (best == n || score[j] > score[best]) best = j;
        }
        if (best == n) break;
        if (threshold >= score[best]) break;
        memcpy(factor.data(), m + (uint64_t)best * n * 4, (size_t)n * 4);
        for (uint32_t j = 0; j < n; j++) score[j] = score[j] * factor[j];
        score[best] = -score[best];
        kept[best] = 1;
    }
    write_mask(res, kept.data(), n);
}

void atomic_nms(int node_idx, const uint32_t *cmd) {
    NMS_PARAM param;
    read_nms_reg(cmd, &param);
    if (param.is_soft)
        cmodel_soft_nms(node_idx, &param);
    else
        cmodel_hard_nms(node_idx, &param);
    qk::aux_done_flag_store(&g_nms_engine_done, 1);
    qk::aux_mark_finished(node_idx, ENGINE_NMS);
}
