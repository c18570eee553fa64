#ifndef QK_BENCH_HOST_REQUEST_BENCH_H
#define QK_BENCH_HOST_REQUEST_BENCH_H

// Tensor data for the request benchmarks that post through the host runtime.

#include <stdint.h>
#include <string.h>

#include <vector>

#include "common_def.h"
#include "qk_host.h"

namespace qk_bench {

inline int elem(qk_data_type_t t) { return t == QK_DTYPE_FP32 ? 4 : 2; }

// Small integers in FP32, and for the 16-bit types the bits of values in
// 1.0 .. 2.0 ranges, written to node 0's global memory.
inline void fill(uint64_t addr, size_t count, qk_data_type_t t) {
    std::vector<uint8_t> b(count * elem(t));
    for (size_t i = 0; i < count; i++) {
        if (t == QK_DTYPE_FP32) {
            const float v = (float)((int)(i % 7) - 3);
            memcpy(&b[i * 4], &v, 4);
        } else {
            const uint16_t v = (uint16_t)(0x3c00u + (i % 5) * 0x100u);
            memcpy(&b[i * 2], &v, 2);
        }
    }
    qk_host_s2d(0, addr, b.data(), b.size());
}

}  // namespace qk_bench

#endif
