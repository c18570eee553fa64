// Shape arrays that request records name by their device address: checked
// against global memory over their whole extent, then copied out.
#include <string.h>

#include "api_route.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_node.h"

namespace qk {

void api_read_shape_array(int32_t out[8], uint64_t addr, int32_t dims, const char *header,
                          int line, const char *routine) {
    const long long bytes = 4ll * dims;
    if (dims < 0 || dims > 8)
        fatal_assert(header, routine, line, "0 <= dims && dims <= 8",
                     "shape array at 0x%llx, %lld bytes", (unsigned long long)addr, bytes);
    const uint64_t start = tpu_global_mem_get_start_addr();
    const uint64_t total = qk::global_mem_size();
    const bool inside = addr >= start && addr - start <= total &&
                        total - (addr - start) >= (uint64_t)bytes;
    if (!inside)
        fatal_assert(header, routine, line, "shape array inside global memory",
                     "shape array at 0x%llx, %lld bytes", (unsigned long long)addr, bytes);
    for (int i = 0; i < 8; i++) out[i] = 0;
    if (dims == 0) return;
    // The host wrote the array: drop any stale lines before reading it.
    const uint64_t first = addr & ~63ull, last = (addr + (uint64_t)bytes + 63) & ~63ull;
    tpu_invalidate_cache(first, last - first);
    memcpy(out, tpu_global_mem_addr(addr), (size_t)bytes);
}

}  // namespace qk
