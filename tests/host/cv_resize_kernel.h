#ifndef QK_TESTS_HOST_CV_RESIZE_KERNEL_H
#define QK_TESTS_HOST_CV_RESIZE_KERNEL_H

// A kernel that frames one float planar resize (start, resize, poll), for
// registration by name in tests and benchmarks, and its record.

#include <cstdint>
#include <cstring>

#include "qk_device_cv_geometry.h"
#include "tpu_kernel.h"

namespace qk_test {

struct resize_rec {
    uint64_t src, dst;
    int32_t P, src_h, src_w, dst_h, dst_w;
};

inline void resize_kernel(const void *param) {
    resize_rec r;
    memcpy(&r, param, sizeof(r));
    tpu_initialize();
    zelk_interp_resize(r.src, r.dst, r.P, r.src_h, r.src_w, r.dst_h, r.dst_w);
    tpu_poll();
}

}  // namespace qk_test

#endif
