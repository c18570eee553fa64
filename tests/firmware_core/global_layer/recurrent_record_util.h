/*
 * Runs a callback under the stream recorder and turns the two raw word streams into plain structs
 * that tests can compare. The DMA and tensor-engine lists are filled separately, each in issue
 * order, so order across the two engines shows only through the command ids and the dependency id.
 */
#ifndef QK_TESTS_RECURRENT_RECORD_UTIL_H
#define QK_TESTS_RECURRENT_RECORD_UTIL_H

// The commands a recurrent layer issues, recorded with the model off and
// decoded into the few fields its tests read: DMA ids, kinds, addresses and
// destination width and row stride; tensor-engine ids, dependencies,
// families and matrix-multiply operand addresses.

#include <stdint.h>

#include <functional>
#include <vector>

#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "command_order_util.h"  // addr_of
#include "mm_fields.h"
#include "qet9k/firmware_base/recorder_helpers.h"

namespace qk_test {

struct dma_cmd_view {
    uint32_t id, func;
    uint64_t src, dst;
    uint32_t dst_w, dst_hstride;
    bool to_local() const { return dst < GLOBAL_MEM_START_ADDR; }
    // Lanes are 256 KiB apart, hence the shift by 18: local base + 0x40010 is lane 1, offset 0x10.
    // The result means nothing when both ends are global.
    int lane() const { return (int)(((to_local() ? dst : src) - LOCAL_MEM_START_ADDR) >> 18); }
    uint32_t local_offset() const {
        return (uint32_t)((to_local() ? dst : src) - LOCAL_MEM_START_ADDR) & 0x3ffffu;
    }
};

struct bd_cmd_view {
    uint32_t id, dep, func, eu, L, Y;
};

struct layer_record {
    std::vector<dma_cmd_view> dma;
    std::vector<bd_cmd_view> bd;
};

inline layer_record record_layer(const std::function<void()> &issue) {
    const qk_test::recorded_streams s = qk_test::record_kernel_streams(issue);
    layer_record r;
    size_t at = 0;
    // The recorded id is one past the last command, so an id of 3 decodes two and leaves out the
    // closing end command.
    for (uint32_t i = 0; i + 1 < s.gdma_id; i++) {
        const uint32_t *cmd = s.gdma.data() + at;
        // Commands vary in length, so each one's byte size, divided by 4 for words, locates the
        // next.
        at += get_cmd_bytesize(cmd, ENGINE_GDMA) / 4;
        r.dma.push_back({(uint32_t)get_reg_id_val(cmd, GDMA_CMD_ID),
                         (uint32_t)get_reg_id_val(cmd, GDMA_FUNC_F),
                         addr_of(cmd, GDMA_SRC_ADDR_L32, GDMA_SRC_ADDR_H8),
                         addr_of(cmd, GDMA_DST_ADDR_L32, GDMA_DST_ADDR_H8),
                         (uint32_t)get_reg_id_val(cmd, GDMA_DST_W),
                         (uint32_t)get_reg_id_val(cmd, GDMA_DST_HSTRIDE)});
    }
    at = 0;
    for (uint32_t i = 0; i + 1 < s.bd_id; i++) {
        const uint32_t *cmd = s.bd.data() + at;
        at += get_cmd_bytesize(cmd, ENGINE_BD) / 4;
        // The last two fields are read from every command, whatever its family, so they are
        // operand addresses only where func is a matrix multiply.
        r.bd.push_back(
            {(uint32_t)get_reg_id_val(cmd, BD_CMD_ID),
             (uint32_t)get_reg_id_val(cmd, BD_DEP_GDMA_ID),
             (uint32_t)get_reg_id_val(cmd, BD_FUNC_F), (uint32_t)get_reg_id_val(cmd, BD_EU_TYPE),
             (uint32_t)get_reg_id_val(cmd, MM_L_ADDR), (uint32_t)get_reg_id_val(cmd, MM_Y_ADDR)});
    }
    return r;
}

}  // namespace qk_test

#endif
