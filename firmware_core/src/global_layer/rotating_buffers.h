#ifndef ROTATING_BUFFERS_H
#define ROTATING_BUFFERS_H

// A three-stage pipeline over three rotating local buffers: step t stores
// tile t - 2 from buffer t mod 3, computes tile t - 1 from buffer (t - 1) mod 3
// into buffer (t + 1) mod 3 and loads tile t into buffer t mod 3, in that
// order inside one parallel section. The store and the load of a step share
// a buffer and follow each other on the DMA queue. tiles tiles take tiles + 2
// steps.

#include <stdint.h>

#include "common_def.h"
#include "tpu_kernel.h"

namespace qk::gl {

template <typename Load, typename Compute, typename Store>
void rotating_pipeline(int64_t tiles, const local_addr_t (&buf)[3], Load load, Compute compute,
                       Store store) {
    for (int64_t t = 0; t < tiles + 2; t++) {
        tpu_parallel_start();
        if (t >= 2) store(t - 2, buf[t % 3]);
        if (t >= 1 && t - 1 < tiles) compute(t - 1, buf[(t - 1) % 3], buf[(t + 1) % 3]);
        if (t < tiles) load(t, buf[t % 3]);
        tpu_parallel_end();
    }
}

}  // namespace qk::gl

#endif
