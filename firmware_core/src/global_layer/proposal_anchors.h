#ifndef PROPOSAL_ANCHORS_H
#define PROPOSAL_ANCHORS_H

// The anchor steps of the region proposal layer, private to it and declared
// here only so that they can be driven on their own.
//
// The anchor tensor: 4 rows (x1, y1, x2, y2) by G x A channels, one FP32
// per lane and row, rows one aligned line (64 bytes) apart; anchor a of
// group image b in lane b x A + a, anchor a = ratio index x scales_num +
// scale index. The proposal tensor: the same 4 rows by the positions
// y x W + x of a block of map rows, each row padded to 16 values.

#include <stdint.h>

#include "common_def.h"

namespace qk::proposal {

// Writes the anchor tensor at anchor_offset (a lane offset): the built-in
// table for the default parameters, else the tensor-engine computation with
// scratch_size bytes of the layer's local scratch.
void generate_anchors(uint32_t anchor_offset, const int32_t *scales, int scales_num,
                      const float *ratios, int ratios_num, int base_size, int alignment,
                      uint32_t scratch_size, int group_images, data_type_t dtype);

// Writes the shifted anchors of map rows r0 .. r0 + rows - 1 (r0 =
// block_index x rows_per_block) at proposal_offset: every anchor plus
// x x feat_stride on x1, x2 and (r0 + y) x feat_stride on y1, y2.
void generate_bbox(uint32_t anchor_offset, uint32_t proposal_offset, int group_images, int rows,
                   int map_width, int anchors_num, int feat_stride, int alignment, int block_index,
                   int rows_per_block, data_type_t dtype);

// Bytes of local scratch that generate_anchors takes.
constexpr uint32_t kAnchorScratchBytes = 6 * 64;

}  // namespace qk::proposal

#endif
