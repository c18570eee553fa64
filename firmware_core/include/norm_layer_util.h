#ifndef NORM_LAYER_UTIL_H
#define NORM_LAYER_UTIL_H

// Steps the normalisation layers share. Internal to the layers: nothing
// here is exported.

#include "common_def.h"
#include "loop_3stage.h"
#include "tpu_bdc_eltwise.h"
#include "tpu_bdc_sfu.h"

namespace qk {

// Extent of the step at index along dimension 0 of a three-stage loop: the
// slice, or what is left of the shape.
inline int norm_step_len(const int32_t *index, const swpl_loop_t *loop) {
    const int left = loop->shape[0] - index[0];
    return loop->slice[0] < left ? loop->slice[0] : left;
}

// 1 / sqrt(x) in place over shape (aligned layout) with the given number of
// refinement iterations; FP16 and BF16 values go through an FP32 copy in
// work (room for the shape in FP32) and come back rounded half away from 0.
inline void norm_rsqrt(local_addr_t x, local_addr_t work, const dim4 &shape, int iterations,
                       data_type_t dtype) {
    if (dtype == DT_FP32) {
        tpu_bdc_fp32_tunable_rsqrt(x, x, &shape, iterations);
        return;
    }
    tpu_bdc_cast(work, x, &shape, nullptr, nullptr, DT_FP32, dtype, RM_HALF_AWAY_FROM_ZERO);
    tpu_bdc_fp32_tunable_rsqrt(work, work, &shape, iterations);
    tpu_bdc_cast(x, work, &shape, nullptr, nullptr, dtype, DT_FP32, RM_HALF_AWAY_FROM_ZERO);
}

}  // namespace qk

#endif
