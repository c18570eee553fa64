#ifndef QK_BENCH_CV_BENCH_UTIL_H
#define QK_BENCH_CV_BENCH_UTIL_H

// The named-kernel message of the image and matrix kernel benchmarks.

#include <cstdint>
#include <cstring>
#include <vector>

#include "firmware_runtime.h"
#include "qk_api_id.h"

namespace qk_bench {

// The name from byte 0, the record at QK_API_ZELK_ARGS_OFFSET.
template <typename Rec>
std::vector<uint8_t> zelk_payload(const char *name, const Rec &rec) {
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(rec), 0);
    memcpy(p.data(), name, strlen(name));
    memcpy(p.data() + QK_API_ZELK_ARGS_OFFSET, &rec, sizeof(rec));
    return p;
}

}  // namespace qk_bench

#endif
