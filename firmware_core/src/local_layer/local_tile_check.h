#ifndef LOCAL_TILE_CHECK_H
#define LOCAL_TILE_CHECK_H

// The entry check of the local kernels that plan a tile's strides, work
// areas and offsets in int from its extents: the element type must have a
// byte size (the 4-bit types have none, and no execution-unit count to
// align by), and the tile in the aligned layout must fit one lane of local
// memory, so that every product of its extents stays far inside the int
// range. Both are kept whatever the assertion switch says; a tile that the
// chip could hold passes unchanged.

#include <stdint.h>

#include "global_layer_util.h"
#include "base_def.h"
#include "common_def.h"
#include "tpu_chip.h"

namespace qk_local {

// Bytes one lane holds of an aligned tile of n batches of (c, h, w) that
// starts in lane 0: n x ceil(c / lanes) x (h x w rounded up to the
// execution units) x the element size, in 64 bits and held at INT64_MAX; 0
// for a zero extent, INT64_MAX for a negative one.
inline int64_t aligned_lane_bytes(int64_t n, int c, int h, int w, int eu, int esize) {
    if (n < 0 || c < 0 || h < 0 || w < 0) return INT64_MAX;
    if (n == 0 || c == 0 || h == 0 || w == 0) return 0;
    const int64_t lanes = tpu_npu_num();
    const int64_t plane = qk::gl::align_up(qk::gl::mul_sat(h, w), eu);
    const int64_t rows = ((int64_t)c + lanes - 1) / lanes;
    return qk::gl::mul_sat(qk::gl::mul_sat(qk::gl::mul_sat(n, rows), plane), esize);
}

inline void check_tile(int64_t n, int c, int h, int w, data_type_t dtype, const char *path,
                       const char *func, int line) {
    const int esize = qk::gl::checked_type_size(dtype, path, func, line);
    qk::gl::check_always(aligned_lane_bytes(n, c, h, w, tpu_eu_num(dtype), esize) <=
                             LOCAL_MEM_SIZE,
                         path, func, line, "aligned_lane_bytes(shape, dtype) <= LOCAL_MEM_SIZE");
}

inline void check_tile(const dim4 &s, data_type_t dtype, const char *path, const char *func,
                       int line) {
    check_tile(s.n, s.c, s.h, s.w, dtype, path, func, line);
}

// A 3-D pooling tile: the input's n x d planes of (c, h, w) in in_dtype and
// the output's n x od planes of (c, oh, ow) in out_dtype must each fit one
// lane, so that every plane index and depth-window count stays in int.
inline void check_pool3d_tiles(const int *shape5, int od, int oh, int ow, data_type_t in_dtype,
                               data_type_t out_dtype, const char *path, const char *func,
                               int line) {
    const auto planes = [](int n, int d) -> int64_t {
        return n < 0 || d < 0 ? -1 : qk::gl::mul_sat(n, d);
    };
    check_tile(planes(shape5[0], shape5[2]), shape5[1], shape5[3], shape5[4], in_dtype, path, func,
               line);
    check_tile(planes(shape5[0], od), shape5[1], oh, ow, out_dtype, path, func, line);
}

// The 3-ic form spreads the kernel's T taps of each of the ic input
// channels over the lanes and counts them in int: T x ic must fit the
// lanes, also for a record's kernel of no taps, whatever the switch.
inline void check_relayout_lanes(int taps, int ic, const char *path, const char *func,
                                 int line) {
    qk::gl::check_always(taps > 0 && ic > 0 && (int64_t)taps * ic <= tpu_npu_num(), path, func,
                         line, "0 < T && 0 < ic && T * ic <= 64");
}

}  // namespace qk_local

#endif
