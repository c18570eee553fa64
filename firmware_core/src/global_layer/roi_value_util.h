#ifndef ROI_VALUE_UTIL_H
#define ROI_VALUE_UTIL_H

// Processor-side access to float tensors in global memory for the ROI
// layers: element sizes, range checks against the global memory, and reading
// and writing one element of FP32, FP16 or BFP16 data as an FP32 value.

#include <stdint.h>
#include <string.h>

#include "common_def.h"
#include "tpu_cast.h"
#include "tpu_chip.h"
#include "tpu_node.h"

namespace qk::roi {

// Global-memory run [addr, addr + size) inside the memory.
inline bool inside_global(global_addr_t addr, uint64_t size) {
    const uint64_t start = tpu_global_mem_get_start_addr();
    const uint64_t total = qk::global_mem_size();
    return addr >= start && addr - start <= total && total - (addr - start) >= size;
}

inline int elem_size(data_type_t dtype) { return dtype == DT_FP32 ? 4 : 2; }

inline float load_value(const uint8_t *base, uint64_t idx, data_type_t dtype) {
    scalar_t s{};
    if (dtype == DT_FP32) {
        memcpy(&s.u32, base + idx * 4, 4);
        return s.f32;
    }
    memcpy(&s.u16, base + idx * 2, 2);
    return tpu_fp_cast(s, DT_FP32, dtype, RM_HALF_TO_EVEN).f32;
}

inline void store_value(uint8_t *base, uint64_t idx, float v, data_type_t dtype) {
    scalar_t s{};
    s.f32 = v;
    if (dtype == DT_FP32) {
        memcpy(base + idx * 4, &s.u32, 4);
        return;
    }
    const scalar_t r = tpu_fp_cast(s, dtype, DT_FP32, RM_HALF_TO_EVEN);
    memcpy(base + idx * 2, &r.u16, 2);
}

// Cache range of [addr, addr + bytes) widened to whole 64-byte lines.
inline void invalidate_span(global_addr_t addr, uint64_t bytes) {
    tpu_invalidate_cache(addr & ~63ull, (bytes + (addr & 63) + 63) & ~63ull);
}
inline void flush_span(global_addr_t addr, uint64_t bytes) {
    tpu_flush_cache(addr & ~63ull, (bytes + (addr & 63) + 63) & ~63ull);
}

}  // namespace qk::roi

#endif
