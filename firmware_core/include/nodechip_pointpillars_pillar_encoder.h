#ifndef NODECHIP_POINTPILLARS_PILLAR_ENCODER_H
#define NODECHIP_POINTPILLARS_PILLAR_ENCODER_H

// Point-pillar encoder: a point cloud grouped into pillars of 32 point slots
// becomes a 64-channel bird's-eye-view map of 214272 cells, channel-major.

#include <stddef.h>
#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Cells of the canvas and of each output channel, whatever the grid width.
constexpr int QK_PILLAR_CANVAS_CELLS = 214272;

// Parameter record written by the host. Buffer sizes are the host's: the
// decorated and pillar-feature buffers hold N rounded up to 512 pillars, the
// cell-index buffer (and the coordinates read) 64 x ceil(N / 64) entries.
typedef struct __attribute__((packed)) zelk_api_pointpillars_pillar_encoder_t {
    uint64_t points;        // per pillar 32 slots of (x, y, z, a), FP32
    uint64_t coordinates;   // per pillar int32 c0, c1 (row), c2 (column)
    uint64_t counts;        // per pillar int32 point count
    uint64_t pfn_weights;   // 64 x 10 FP32, output-channel-major
    uint64_t pfn_scale;     // 64 FP32
    uint64_t pfn_bias;      // 64 FP32
    uint64_t decorated;     // work: per pillar 32 x 10 FP32
    uint64_t pillar_features;  // work: per pillar 64 FP32
    uint64_t cell_indices;  // work: int32
    uint64_t canvas;        // work: 214272 cells x 64 FP32
    uint64_t output;        // 64 x 214272 FP32
    float voxel_size[3];    // of c0, c1, c2
    float offset[3];        // of c0, c1, c2
    int32_t nx;             // grid width: cell = c1 x nx + c2
    int32_t points_per_pillar;  // 32; not read
    int32_t num_pillars;
    int32_t precision;      // non-zero: decorate in FP32, 0 in FP16
} zelk_api_pointpillars_pillar_encoder_t;
static_assert(sizeof(zelk_api_pointpillars_pillar_encoder_t) == 128);
static_assert(offsetof(zelk_api_pointpillars_pillar_encoder_t, pfn_weights) == 24);
static_assert(offsetof(zelk_api_pointpillars_pillar_encoder_t, decorated) == 48);
static_assert(offsetof(zelk_api_pointpillars_pillar_encoder_t, output) == 80);
static_assert(offsetof(zelk_api_pointpillars_pillar_encoder_t, voxel_size) == 88);
static_assert(offsetof(zelk_api_pointpillars_pillar_encoder_t, offset) == 100);
static_assert(offsetof(zelk_api_pointpillars_pillar_encoder_t, nx) == 112);
static_assert(offsetof(zelk_api_pointpillars_pillar_encoder_t, points_per_pillar) == 116);
static_assert(offsetof(zelk_api_pointpillars_pillar_encoder_t, num_pillars) == 120);
static_assert(offsetof(zelk_api_pointpillars_pillar_encoder_t, precision) == 124);

QK_EXTERN_C_BEGIN

// The whole encoder: initialise, decorate, wait, feature net, scatter, wait.
// A cell index outside the canvas writes nothing; a pillar with no points
// decorates to zeros. The points buffer is left as it was.
QK_EXPORT void zelk_api_pointpillars_pillar_encoder(
    const zelk_api_pointpillars_pillar_encoder_t *param);

// Decoration: ten features per point slot, in chunks of up to 2048 pillars.
QK_EXPORT void _zelk_api_pointpillars_pillar_encoder(
    const zelk_api_pointpillars_pillar_encoder_t *param);

// Feature net in FP16: per point a 10-to-64 map, scale and bias, ReLU, and
// the maximum over the 32 slots, in blocks of 512 pillars.
QK_EXPORT void pfn_layer(const zelk_api_pointpillars_pillar_encoder_t *param);

// Cell indices, the zero canvas, the row scatter and the channel-major
// transpose into the output.
QK_EXPORT void scatter_layer(const zelk_api_pointpillars_pillar_encoder_t *param);

QK_EXTERN_C_END

#endif
