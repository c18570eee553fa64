// Bump allocators of the detection layer families (region proposal, SSD,
// YOLOv3 and YOLOv5 detection output): one implementation, a state record and
// a printed path per family.
#include "detect_scratch_alloc.h"

#include "qk_fatal.h"
#include "tpu_chip.h"

namespace qk::detect_scratch {

namespace {

// Hands out local memory and L2 SRAM to the detection layers by moving one offset per memory
// forward, with separate offsets for each family and thread. An allocation aligns the offset,
// checks the end of the memory and only then advances; a reset puts the offset back and so
// releases everything allocated after that point. start_call comes before a layer's first
// allocation, because the L2 offset holds no SRAM address until then.
constexpr const char *kFamilyPaths[FAMILY_COUNT] = {
    "firmware_core/src/global_layer/nodechip_proposal_layer",
    "firmware_core/src/global_layer/nodechip_ssd_detect_out",
    "firmware_core/src/global_layer/nodechip_yolov3_detect_out",
    "firmware_core/src/global_layer/nodechip_yolov5_detect_out",
};

thread_local family_state t_states[FAMILY_COUNT] = {
    {0, ~0ull}, {0, ~0ull}, {0, ~0ull}, {0, ~0ull}};

// An id outside the table falls back to index 0, so it shares the proposal family's state and path
// instead of indexing past the arrays.
int family_index(family_id family) {
    return family >= 0 && family < FAMILY_COUNT ? (int)family : 0;
}

// A refused allocation: the request form under the switch, the
// unconditional form without it.
[[noreturn]] void refuse(family_id family, int line, const char *func, const char *expr) {
    const char *path = family_path(family);
    if (get_atomic_cmodel_assert_enable()) ::qk::fatal_request(path, line, func, expr);
    ::qk::fatal_assert(path, func, line, expr, "none.");
}

uint64_t l2_end() {
    return tpu_l2_sram_get_start_addr() + (uint64_t)(int64_t)tpu_l2_sram_size();
}

}  // namespace

family_state &state_of(family_id family) { return t_states[family_index(family)]; }

const char *family_path(family_id family) { return kFamilyPaths[family_index(family)]; }

uint32_t local_mem_alloc(family_id family, uint32_t size, uint32_t align) {
    family_state &st = state_of(family);
    // The mask needs align to be a power of two: offset 100 with align 64 gives 163 with its low
    // six bits cleared, 128.
    const uint32_t res = (st.local_mem_offset + align - 1) & (0u - align);
    // The sum is formed in 64 bits, so no size wraps it back into range.
    if (!((int64_t)res + (int64_t)size <= (int64_t)tpu_local_mem_size_per_npu()))
        refuse(family, __LINE__, "local_mem_alloc", "res + size <= tpu_local_mem_size_per_npu()");
    // Reached only when the block fits. The end stays unaligned, since the next allocation aligns
    // for itself.
    st.local_mem_offset = res + size;
    return res;
}

void local_mem_reset(family_id family, uint32_t offset) {
    if (get_atomic_cmodel_assert_enable() &&
        !((int32_t)offset <= tpu_local_mem_size_per_npu()))
        ::qk::fatal_request(family_path(family), __LINE__, "local_mem_reset",
                            "offset <= tpu_local_mem_size_per_npu()");
    state_of(family).local_mem_offset = offset;
}

uint64_t l2sram_alloc(family_id family, uint64_t size, uint64_t align) {
    family_state &st = state_of(family);
    const uint64_t res = (st.l2sram_offset + align - 1) & (0ull - align);
    // Testing res first keeps the subtraction from wrapping, and comparing size with the remaining
    // room avoids a sum that could overflow: with 40 bytes left, a size of 50 is refused.
    const bool fits = res <= l2_end() && size <= l2_end() - res;
    if (!fits)
        refuse(family, __LINE__, "l2sram_alloc",
               "res + size <= tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
    st.l2sram_offset = res + size;
    return res;
}

void l2sram_reset(family_id family, uint64_t offset) {
    if (get_atomic_cmodel_assert_enable() && !(offset <= l2_end()))
        ::qk::fatal_request(family_path(family), __LINE__, "l2sram_reset",
                            "offset <= tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()");
    // Only the offset changes; the memory's contents are left as they are.
    state_of(family).l2sram_offset = offset;
}

void start_call(family_id family) {
    state_of(family).l2sram_offset = tpu_l2_sram_get_start_addr();
    local_mem_reset(family, 0);
    l2sram_reset(family, tpu_l2_sram_get_start_addr());
}

}  // namespace qk::detect_scratch
