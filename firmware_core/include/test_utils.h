#ifndef TEST_UTILS_H
#define TEST_UTILS_H

// Debug helpers for kernel development: host memory for a tensor, and a
// copy of a local-memory tensor into it in n, c, h, w order. Nothing in the
// system calls them. Every read is checked against local memory, whatever
// the assertion switch says.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common_def.h"
#include "qk_check.h"
#include "qk_fatal.h"
#include "tpu_chip.h"
#include "tpu_utils.h"

namespace qk_test_utils {

inline constexpr const char *kPath = "firmware_core/include/test_utils";

// A failed check: the request form under the switch (exit 233), else the
// unconditional form (exit 255).
inline void check(bool ok, int line, const char *expr) {
    ::qk::check_always(ok, kPath, "get_lmem_tensor_data", line, expr);
}

}  // namespace qk_test_utils

// n x c x h x w elements of dtype on the heap (the caller frees them); null
// when the count does not fit or the allocation fails.
inline void *create_host_ptr(const dim4 *shape, data_type_t dtype) {
    const int64_t dims[4] = {shape->n, shape->c, shape->h, shape->w};
    uint64_t bytes = (uint64_t)tpu_data_type_size(dtype);
    for (int64_t d : dims) {
        if (d < 0 || __builtin_mul_overflow(bytes, (uint64_t)d, &bytes)) return nullptr;
    }
    return malloc(bytes == 0 ? 1 : (size_t)bytes);
}

// Copies the local tensor at addr (shape, stride in elements, or null for
// the aligned layout from the address's lane) densely into dst.
inline void get_lmem_tensor_data(void *dst, local_addr_t addr, const dim4 *shape,
                                 const dim4 *stride, data_type_t dtype) {
    using qk_test_utils::check;
    check(dtype != DT_INT4 && dtype != DT_UINT4, 33, "dtype != DT_INT4 && dtype != DT_UINT4");
    check(addr < (uint32_t)tpu_local_mem_size_per_npu() * (uint32_t)tpu_npu_num(), 34,
          "0 <= addr && addr < tpu_local_mem_size_per_npu() * tpu_npu_num()");
    const int64_t dsize = tpu_data_type_size(dtype);
    check(addr % dsize == 0, 36, "addr % dsize == 0");
    const int npu = tpu_npu_num(), start = tpu_npu_index(addr);
    const int64_t lane_size = tpu_local_mem_size_per_npu();
    const int64_t base = tpu_npu_addr(addr);
    dim4 st;
    if (stride)
        st = *stride;
    else
        tpu_aligned_stride(&st, start, shape, dtype);
    uint8_t *out = (uint8_t *)dst;
    // A piece of `bytes` at `offset` of `lane`, wholly inside the lane.
    auto piece = [&](int lane, int64_t offset, int64_t bytes, int line, const char *expr) {
        check(offset >= 0 && offset + bytes < lane_size, line, expr);
        memcpy(out, tpu_local_mem_addr(lane, (uint32_t)offset), (size_t)bytes);
        out += bytes;
    };
    for (int n = 0; n < shape->n; n++) {
        for (int c = 0; c < shape->c; c++) {
            const int lane = (start + c) % npu;
            const int64_t total_offset =
                base + ((int64_t)n * st.n + (int64_t)((start + c) / npu) * st.c) * dsize;
            if (st.w == 1 && st.h == shape->w) {
                piece(lane, total_offset, (int64_t)shape->h * shape->w * dsize, 49,
                      "total_offset + chunk_size < tpu_local_mem_size_per_npu()");
                continue;
            }
            for (int h = 0; h < shape->h; h++) {
                const int64_t row = total_offset + (int64_t)h * st.h * dsize;
                if (st.w == 1) {
                    piece(lane, row, (int64_t)shape->w * dsize, 55,
                          "total_offset + chunk_size < tpu_local_mem_size_per_npu()");
                    continue;
                }
                for (int w = 0; w < shape->w; w++)
                    piece(lane, row + (int64_t)w * st.w * dsize, dsize, 64,
                          "total_offset + dsize < tpu_local_mem_size_per_npu()");
            }
        }
    }
}

#endif
