#ifndef FLAT_ROW_TILING_H
#define FLAT_ROW_TILING_H

// Flat row tiling of the element-wise layers: a tensor seen as a run of
// count elements, cut into matrix rows of at most M elements, each row
// spread over the lanes with w elements per lane. A step is rows x cols
// elements starting at element pos (row stride cols); it is loaded with
// tpu_gdma_matrix_S2L, computed on the local shape (rows, ceil(cols / w), 1,
// w) and stored with tpu_gdma_matrix_L2S.
//
// Whole steps of rows_per_step rows come first; the rest of the run becomes
// one step of whole rows and then a single short row, so the step of any
// index is known without walking the ones before it.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

typedef struct flat_tiling_t {
    int64_t count;          // elements of the run (0: nothing to do)
    int64_t M;              // elements of a full row
    int32_t w;              // elements per lane
    int32_t rows_per_step;  // rows of a whole step
    int64_t step;           // elements of a whole step
    int32_t steps;          // steps of the run
} flat_tiling_t;

typedef struct flat_step_t {
    int64_t pos;    // first element
    uint32_t rows;  // rows of the step
    uint32_t cols;  // elements of each row, also the row stride
    dim4 tile;      // (rows, ceil(cols / w), 1, w)
} flat_step_t;

QK_EXTERN_C_BEGIN

// Elements of the first dims entries of shape, multiplied as signed 64-bit
// values: 1 when dims is 0 or less, 0 when an extent is 0 or less or the
// product passes INT64_MAX (such a run cannot lie in any memory).
int64_t flat_element_count(const int *shape, int dims);

// The general rule: row cap R, width type (its EU count and size bound w from
// below), buffer bytes F per lane, row element size S in bytes; at least two
// groups of rows.
void flat_tiling_init(flat_tiling_t *t, int64_t count, int64_t R, data_type_t width_dtype,
                      int F, int S);

// Single-row steps with the row length M and lane width w given.
void flat_tiling_init_rows(flat_tiling_t *t, int64_t count, int64_t M, int w);

// Steps of rows_per_step rows of M elements, lane width w given.
void flat_tiling_init_grouped(flat_tiling_t *t, int64_t count, int64_t M, int w,
                              int rows_per_step);

// Single rows of at most 65535 elements, w = max(ceil(M / 64), 127 / (E x T) + 1).
void flat_tiling_init_clip(flat_tiling_t *t, int64_t count, data_type_t dtype);

// Single rows whose lane width is a multiple of the EU count: w = E x k with
// k = max(2, min(count / (E x 64), 65535 / E / 64)) and M = min(count, 64 w).
void flat_tiling_init_round(flat_tiling_t *t, int64_t count, data_type_t dtype);

// The shared-half variant: a step's input and output share one half of F
// bytes. Width type the smaller of the two types (the input type when
// equal), row cap 32768, w = max(ceil(M0 / 64), 127 / (E x T) + 1); the
// rows of one buffer K = F / ((in + out) x A) with A = w rounded up to the
// larger EU count of the two types (align_rows) or A = w, and with a work
// tile of work bytes holding work_size-byte elements also K <= work / (
// work_size x A). Returns A (0 when nothing is tiled).
int flat_tiling_init_half(flat_tiling_t *t, int64_t count, data_type_t in_dtype,
                          data_type_t out_dtype, int64_t F, int64_t work, int work_size,
                          bool align_rows);

// Step index (0 .. steps - 1).
void flat_tiling_step(const flat_tiling_t *t, int index, flat_step_t *step);

// The three-stage pipeline of a flat tiling: section i loads step i, computes
// step i - 1 and stores step i - 2, in the order the caller gives
// (SWPL_STAGE_* of loop_3stage.h); S steps take S + 2 sections. Step s uses
// the input buffer in_buf (+ in_offset for odd s) and the output buffer
// out_buf (+ out_offset for odd s).
typedef void (*flat_compute_fn)(local_addr_t in, local_addr_t out, const dim4 *tile,
                                void *param);
typedef struct flat_pipeline_t {
    global_addr_t input;
    global_addr_t output;
    data_type_t in_dtype;   // loads
    data_type_t out_dtype;  // stores
    local_addr_t in_buf;
    uint32_t in_offset;
    local_addr_t out_buf;
    uint32_t out_offset;
    flat_compute_fn compute;
    void *param;
} flat_pipeline_t;

void flat_pipeline_run(const flat_tiling_t *t, const int order[3], const flat_pipeline_t *p);

QK_EXTERN_C_END

#endif
