#ifndef COL_IMAGE_UTIL_H
#define COL_IMAGE_UTIL_H

// Sizes shared by the column/image layers: regions start on bank boundaries
// and coordinate tables spread their entries over the 64 lanes.

#include <stdint.h>

#include "common_def.h"
#include "tpu_bdc_eltwise.h"

namespace qk::colimg {

constexpr int64_t kBank = 0x4000;
constexpr int kLanes = 64;

// bytes rounded up to a whole number of banks.
inline int64_t abank(int64_t bytes) { return (bytes + kBank - 1) / kBank * kBank; }

// Words per lane of a table of entries spread over the lanes.
inline int64_t lanes_of(int64_t x) { return (x + kLanes - 1) / kLanes; }

// Compacts a table that the w/c transpose left one 32-bit entry per 64 bytes
// of every lane: entry p (at byte 64 (p / 64) of lane p mod 64 from src) goes
// to byte 4 (p / 64) of the same lane from dst. src and dst must not overlap.
inline void compact_entries(local_addr_t dst, local_addr_t src, int64_t entries) {
    const int groups = (int)lanes_of(entries);
    const dim4 shape = {1, kLanes, 1, groups};
    const dim4 spread = {16 * groups, 16 * groups, 16 * groups, 16};
    const dim4 packed = {groups, groups, groups, 1};
    tpu_bdc_cpy(dst, src, &shape, &packed, &spread, DT_UINT32);
}

}  // namespace qk::colimg

#endif
