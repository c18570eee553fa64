// The lane moves of the tensor engine (bd_func 5, eu_type 2 to 5): lane copy,
// lane broadcast, static broadcast and static distribute. Each gathers its
// source into a host array, arranges it and scatters the result under the
// command's lane mask. Static sources are range-checked before static memory
// is read.
#include "atomic_bc.h"

#include <string.h>

#include "atomic_models.h"
#include "atomic_utils.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cmodel_tensor_view.h"
#include "model_host_arrays.h"
#include "qk_fatal.h"
#include "trans_bc_fields.h"

// Each call runs one command on one node. atomic_bc picks the move from the command's eu_type, and
// the move decodes the registers into a bc_fields record, describes its local operands as
// tensor_info views and passes the data through host buffers held by a command_arrays object local
// to the call. Refusals and the empty-tensor return come before any host array is requested or
// local memory is touched. Local memory is written only in the final scatter, so a refused command
// leaves its destination unchanged.
static constexpr const char *QK_SRC_PATH = "qet9k/cmodel/src/atomic_bc";

namespace {

using namespace qk::model;

// Lane broadcast needs both slots at once, since it reads the gathered planes while building the
// copies; the other moves use one.
enum : int { SLOT_SRC, SLOT_DST };

constexpr uint64_t kStaticStart = STATIC_MEM_START_ADDR;
constexpr uint64_t kStaticEnd = STATIC_MEM_START_ADDR + STATIC_MEM_SIZE;

// Raw register values, not all used by every move: static broadcast ignores N and H, and static
// distribute takes only C as its shape.
struct bc_fields {
    uint32_t N, C, H, W;
    int prec;
    uint32_t dst_addr, src_addr;
    uint64_t lane_mask;
};

bc_fields read_fields(const uint32_t *cmd) {
    bc_fields f;
    f.N = (uint32_t)get_reg_id_val(cmd, TBC_N);
    f.C = (uint32_t)get_reg_id_val(cmd, TBC_C);
    f.H = (uint32_t)get_reg_id_val(cmd, TBC_H);
    f.W = (uint32_t)get_reg_id_val(cmd, TBC_W);
    f.prec = (int)get_reg_id_val(cmd, TBC_PREC);
    f.dst_addr = (uint32_t)get_reg_id_val(cmd, TBC_DST_ADDR);
    f.src_addr = (uint32_t)get_reg_id_val(cmd, TBC_SRC_ADDR);
    f.lane_mask = get_lane_mask(cmd);
    return f;
}

// The condition is the same for every caller; expr is just the text printed with the refusal, and
// func names the move that asked.
void check_size(const char *func, uint64_t elems, int width, const char *expr) {
    QK_ASSERT_AT(fits_local_memory(elems, width), func, __LINE__, expr, "none.");
}

// Host pointer of a checked static-memory source.
const uint8_t *static_source(int node_idx, uint32_t src_addr) {
    // Static sources carry the full address, so the base is subtracted to get an offset. Callers
    // must have refused addresses below kStaticStart first, or this unsigned difference would
    // wrap.
    return get_static_memaddr_by_node(node_idx) + (src_addr - kStaticStart);
}

}  // namespace

void atomic_lane_copy(int node_idx, const uint32_t *cmd) {
    const char *fn = "atomic_lane_copy";
    const bc_fields f = read_fields(cmd);
    tensor_info src, dst;
    tensor_info_generate(f.N, f.C, f.H, f.W, f.src_addr, STRIDE_MODE_ALIGNED, nullptr, f.prec,
                         &src);
    tensor_info_generate(f.N, f.C, f.H, f.W, f.dst_addr, STRIDE_MODE_ALIGNED, nullptr, f.prec,
                         &dst);
    // The cast on the first factor makes the whole product 64-bit; without it the 32-bit fields
    // would multiply in 32 bits.
    const uint64_t total = (uint64_t)f.N * f.C * f.H * f.W;
    if (total == 0) return;
    const int width = view_bytesize(f.prec);
    check_size(fn, total, width, "tensor fits local memory");
    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, fn);
    // The whole source is read before anything is written, so an overlapping
    // destination receives the source as it was.
    void *buf = arrays.get(SLOT_SRC, total, width);
    gather_data_from_lmem(mem, &src, buf, false);
    // The lane mask applies to this write only; the gather above takes no mask.
    scatter_data_to_lmem(mem, &dst, buf, f.lane_mask, true, false);
}

void atomic_lane_broad(int node_idx, const uint32_t *cmd) {
    const char *fn = "atomic_lane_broad";
    const bc_fields f = read_fields(cmd);
    tensor_info src, dst;
    // The source view has one channel whatever the command's C, which shapes the destination
    // alone.
    tensor_info_generate(f.N, 1, f.H, f.W, f.src_addr, STRIDE_MODE_ALIGNED, nullptr, f.prec, &src);
    tensor_info_generate(f.N, f.C, f.H, f.W, f.dst_addr, STRIDE_MODE_ALIGNED, nullptr, f.prec,
                         &dst);
    const uint64_t total = (uint64_t)f.N * f.C * f.H * f.W;
    if (total == 0) return;
    const int width = view_bytesize(f.prec);
    check_size(fn, total, width, "tensor fits local memory");
    const uint64_t plane = (uint64_t)f.H * f.W * width;
    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, fn);
    uint8_t *one = (uint8_t *)arrays.get(SLOT_SRC, (uint64_t)f.N * f.H * f.W, width);
    gather_data_from_lmem(mem, &src, one, false);
    uint8_t *all = (uint8_t *)arrays.get(SLOT_DST, total, width);
    // Plane n of the source fills slots n * C to n * C + C - 1. With N = 2 and C = 3, source plane
    // 1 goes to slots 3, 4 and 5.
    for (uint64_t n = 0; n < f.N; n++)
        for (uint64_t c = 0; c < f.C; c++)
            memcpy(all + (n * f.C + c) * plane, one + n * plane, (size_t)plane);
    scatter_data_to_lmem(mem, &dst, all, f.lane_mask, true, false);
}

void atomic_static_broad(int node_idx, const uint32_t *cmd) {
    const char *fn = "atomic_static_broad";
    const bc_fields f = read_fields(cmd);
    // Widened to 64 bits so that the end address in the range check cannot wrap past 32 bits and
    // pass as a small value.
    const uint64_t src_addr = f.src_addr, W = f.W;
    const int prec = f.prec;
    // A read ending exactly at the end of static memory is refused too.
    QK_ASSERT_AT(src_addr >= 0x09000000UL, fn, 82, "src_addr >= 0x09000000UL", "none.");
    QK_ASSERT_AT(src_addr + W * get_bytesize(prec) < ((0x10000) + 0x09000000UL), fn, 83,
                 "src_addr + W * get_bytesize(prec) < ((0x10000) + 0x09000000UL)", "none.");
    tensor_info dst;
    tensor_info_generate(1, f.C, 1, f.W, f.dst_addr, STRIDE_MODE_ALIGNED, nullptr, prec, &dst);
    const uint64_t total = (uint64_t)f.C * f.W;
    // The range checks have already run, so an empty command with a bad source address is refused
    // rather than skipped.
    if (total == 0) return;
    const int width = view_bytesize(prec);
    check_size(fn, total, width, "tensor fits local memory");
    const uint64_t row = W * width;
    // Ties the literals in the refusal above to the memory map constants that static_source relies
    // on; changing one alone stops the build.
    static_assert(kStaticEnd == (0x10000) + 0x09000000UL);
    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, fn);
    uint8_t *all = (uint8_t *)arrays.get(SLOT_DST, total, width);
    // Static memory is read once, into channel 0's row; the loop then replicates that row from the
    // host array.
    memcpy(all, static_source(node_idx, f.src_addr), (size_t)row);
    for (uint64_t c = 1; c < f.C; c++) memcpy(all + c * row, all, (size_t)row);
    scatter_data_to_lmem(mem, &dst, all, f.lane_mask, true, false);
}

void atomic_static_distribute(int node_idx, const uint32_t *cmd) {
    const char *fn = "atomic_static_distribute";
    const bc_fields f = read_fields(cmd);
    const uint64_t src_addr = f.src_addr, C = f.C;
    const int prec = f.prec;
    QK_ASSERT_AT(src_addr >= 0x09000000UL, fn, 112, "src_addr >= 0x09000000UL", "none.");
    // The comparison is strict: from the first static address with 4-byte elements, C = 16383 ends
    // at offset 65532 and passes, while C = 16384 reaches 65536 and is refused.
    QK_ASSERT_AT(src_addr + C * get_bytesize(prec) < ((0x10000) + 0x09000000UL), fn, 113,
                 "src_addr + C * get_bytesize(prec) < ((0x10000) + 0x09000000UL)", "none.");
    // The 4-bit codes are no element type here: with 6 the copy and the local
    // write would disagree on the element size.
    QK_ASSERT_AT(prec != 6 && prec != 7, fn, __LINE__, "prec != 6 && prec != 7", "none.");
    if (C == 0) return;
    tensor_info dst;
    // One value per channel in the compact layout, where the other moves write aligned tensors.
    tensor_info_generate(1, f.C, 1, 1, f.dst_addr, STRIDE_MODE_COMPACT, nullptr, prec, &dst);
    const int width = view_bytesize(prec);
    local_mem *mem = get_local_mem(node_idx);
    command_arrays arrays(QK_SRC_PATH, fn);
    uint8_t *all = (uint8_t *)arrays.get(SLOT_DST, C, width);
    // Element c of the static run is channel c's value, so the source is already in scatter order
    // and needs no rearranging.
    memcpy(all, static_source(node_idx, f.src_addr), (size_t)(C * width));
    scatter_data_to_lmem(mem, &dst, all, f.lane_mask, true, false);
}

void atomic_bc(int node_idx, const uint32_t *cmd) {
    switch (get_reg_id_val(cmd, BD_EU_TYPE)) {
    case BC_LANE_COPY: atomic_lane_copy(node_idx, cmd); return;
    case BC_LANE_BROAD: atomic_lane_broad(node_idx, cmd); return;
    case BC_STATIC_BROAD: atomic_static_broad(node_idx, cmd); return;
    case BC_STATIC_DIST: atomic_static_distribute(node_idx, cmd); return;
    default: QK_ASSERT_AT(false, "atomic_bc", 139, "0", "none.");
    }
}
