#ifndef LOOP_3STAGE_H
#define LOOP_3STAGE_H

// Three-stage loops: run a layer's load, compute and store callbacks over an
// index space of up to eight dimensions, one slice at a time.
//
//   plain_loop_3stage         load, compute, store of each slice in turn, no
//                             parallel section;
//   software_pipeline_3stage  step i stores slice i - 2, computes slice i - 1
//                             and loads slice i inside one parallel section,
//                             with two address sets used in turn (load and
//                             store of a step share one, compute uses the
//                             other); s slices take s + 2 steps.
//
// The index handed to a callback holds the first element of the slice in each
// dimension; the slice's extent is min(slice[d], shape[d] - index[d]).
// Dimension 0 is the outermost. Both drivers run on the firmware thread and
// allocate nothing from the heap.

#include <stdint.h>

#include "common_def.h"
#include "qk_export.h"

// Most dimensions of an index space.
#define SWPL_MAX_RANK 8
// Most buffers the pipelined driver doubles (its address sets live on the stack).
#define SWPL_MAX_BUFFERS 64

// Stages of a section, for the order of issue.
enum { SWPL_STAGE_LOAD = 0, SWPL_STAGE_COMPUTE = 1, SWPL_STAGE_STORE = 2 };

// The index space: the step and the extent of each dimension, and the number
// of dimensions in use (1 to 8).
typedef struct swpl_loop_t {
    int32_t slice[SWPL_MAX_RANK];
    int32_t shape[SWPL_MAX_RANK];
    int32_t rank;
} swpl_loop_t;
static_assert(sizeof(swpl_loop_t) == 68);
static_assert(offsetof(swpl_loop_t, shape) == 32);
static_assert(offsetof(swpl_loop_t, rank) == 64);

// The layer's local buffers: one address and one offset per buffer. A buffer
// whose offset is above 0 has its second copy at address + offset; one whose
// offset is 0 or less is used for both copies.
typedef struct swpl_buffers_t {
    local_addr_t *addrs;
    int32_t *offsets;
    int32_t count;
} swpl_buffers_t;

// Load and store stages: (ctx, addrs, index, loop, param). ctx and param are
// the caller's; addrs is the address set the stage must use; index holds
// rank entries.
typedef void (*swpl_stage_fn)(void *ctx, const local_addr_t *addrs, const int32_t *index,
                              const swpl_loop_t *loop, void *param);
// Compute stage: (addrs, index, loop, param, extra); extra is the caller's
// value, passed through to compute only.
typedef void (*swpl_compute_fn)(const local_addr_t *addrs, const int32_t *index,
                                const swpl_loop_t *loop, void *param, int64_t extra);

QK_EXTERN_C_BEGIN

// A load or store stage that does nothing, for a stage the layer does not need.
// (A null stage, compute included, is skipped the same way.)
QK_EXPORT void swpl_do_nothing(void *ctx, const local_addr_t *addrs, const int32_t *index,
                               const swpl_loop_t *loop, void *param);

void plain_loop_3stage(swpl_stage_fn load, swpl_compute_fn compute, swpl_stage_fn store,
                       void *ctx, const swpl_buffers_t *buffers, const swpl_loop_t *loop,
                       void *param, int64_t extra);

// Issues store, compute, load inside each section.
void software_pipeline_3stage(swpl_stage_fn load, swpl_compute_fn compute, swpl_stage_fn store,
                              void *ctx, const swpl_buffers_t *buffers, const swpl_loop_t *loop,
                              void *param, int64_t extra);

// The same pipeline with the caller's order of issue inside each section:
// order holds the three stages SWPL_STAGE_LOAD, SWPL_STAGE_COMPUTE and
// SWPL_STAGE_STORE, each once, in the order they are issued.
void software_pipeline_3stage_ordered(const int order[3], swpl_stage_fn load,
                                      swpl_compute_fn compute, swpl_stage_fn store, void *ctx,
                                      const swpl_buffers_t *buffers, const swpl_loop_t *loop,
                                      void *param, int64_t extra);

// Bytes of one FP32 plane of h x w elements in a lane: h * w rounded up to 16
// elements, times 4.
int get_neuron_csize_local(int h, int w);

QK_EXTERN_C_END

#endif
