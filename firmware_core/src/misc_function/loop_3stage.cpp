// Three-stage loops over an index space: the plain driver and the software
// pipeline with two address sets.
#include "loop_3stage.h"

#include "qk_fatal.h"
#include "tpu_kernel.h"

static constexpr const char *QK_SRC_PATH = "firmware_core/src/misc_function/loop_3stage";

namespace {

// The checks both drivers start with: the gated "rank > 0", then what keeps
// the index vectors inside their eight entries and the odometer moving,
// whatever the assertion switch says. runs: the driver will take a step.
void check_loop(const swpl_loop_t *loop, const char *func, bool runs) {
    QK_REQ_ASSERT_AT(loop->rank > 0, func, __LINE__, "rank > 0");
    QK_ASSERT_AT(loop->rank >= 1 && loop->rank <= SWPL_MAX_RANK, func, __LINE__,
                 "rank >= 1 && rank <= 8", "rank = %d", loop->rank);
    if (!runs) return;
    for (int d = 0; d < loop->rank; d++)
        QK_ASSERT_AT(loop->slice[d] > 0, func, __LINE__, "slice[d] > 0",
                     "slice[%d] = %d", d, loop->slice[d]);
}

// Odometer advance: add the innermost step; a dimension that reaches its
// extent restarts at 0 and carries into the next outer one. Dimension 0 is
// never restarted: it stops at its extent, which tells the space is exhausted.
// Returns true while the index names a slice.
bool advance(int32_t *index, const swpl_loop_t *loop) {
    for (int d = loop->rank - 1;; d--) {
        const int64_t next = (int64_t)index[d] + loop->slice[d];
        if (next < loop->shape[d]) {
            index[d] = (int32_t)next;
            return true;
        }
        if (d == 0) {
            index[0] = loop->shape[0];
            return false;
        }
        index[d] = 0;
    }
}

void copy_index(int32_t *dst, const int32_t *src, int rank) {
    for (int d = 0; d < rank; d++) dst[d] = src[d];
}

}  // namespace

void swpl_do_nothing(void *, const local_addr_t *, const int32_t *, const swpl_loop_t *, void *) {}

void plain_loop_3stage(swpl_stage_fn load, swpl_compute_fn compute, swpl_stage_fn store,
                       void *ctx, const swpl_buffers_t *buffers, const swpl_loop_t *loop,
                       void *param, int64_t extra) {
    check_loop(loop, "plain_loop_3stage", loop->shape[0] > 0);
    const local_addr_t *addrs = buffers ? buffers->addrs : nullptr;
    int32_t index[SWPL_MAX_RANK] = {};
    if (index[0] >= loop->shape[0]) return;
    do {
        if (load) load(ctx, addrs, index, loop, param);
        if (compute) compute(addrs, index, loop, param, extra);
        if (store) store(ctx, addrs, index, loop, param);
    } while (advance(index, loop));
}

void software_pipeline_3stage(swpl_stage_fn load, swpl_compute_fn compute, swpl_stage_fn store,
                              void *ctx, const swpl_buffers_t *buffers, const swpl_loop_t *loop,
                              void *param, int64_t extra) {
    static constexpr int kOrder[3] = {SWPL_STAGE_STORE, SWPL_STAGE_COMPUTE, SWPL_STAGE_LOAD};
    software_pipeline_3stage_ordered(kOrder, load, compute, store, ctx, buffers, loop, param,
                                     extra);
}

void software_pipeline_3stage_ordered(const int order[3], swpl_stage_fn load,
                                      swpl_compute_fn compute, swpl_stage_fn store, void *ctx,
                                      const swpl_buffers_t *buffers, const swpl_loop_t *loop,
                                      void *param, int64_t extra) {
    check_loop(loop, "software_pipeline_3stage", loop->shape[0] != 0);
    const bool order_ok = order[0] != order[1] && order[0] != order[2] && order[1] != order[2] &&
                          (unsigned)order[0] <= 2u && (unsigned)order[1] <= 2u &&
                          (unsigned)order[2] <= 2u;
    QK_ASSERT_AT(order_ok, "software_pipeline_3stage", __LINE__, "order is a permutation",
                 "none.");
    const int count = buffers ? buffers->count : 0;
    QK_ASSERT_AT(count >= 0 && count <= SWPL_MAX_BUFFERS, "software_pipeline_3stage", __LINE__,
                 "count >= 0 && count <= 64", "count = %d", count);
    // Set 0 is the buffers' own addresses; set 1 the second copies.
    local_addr_t sets[2][SWPL_MAX_BUFFERS];
    for (int b = 0; b < count; b++) {
        const local_addr_t addr = buffers->addrs[b];
        const int32_t offset = buffers->offsets[b];
        sets[0][b] = addr;
        sets[1][b] = offset > 0 ? addr + (uint32_t)offset : addr;
    }
    const int rank = loop->rank;
    int32_t load_index[SWPL_MAX_RANK] = {};
    int32_t compute_index[SWPL_MAX_RANK] = {};
    int32_t store_index[SWPL_MAX_RANK] = {};
    uint32_t i = 0;  // step
    uint32_t k = 0;  // steps since the last load (0 while loading)
    // An empty space (shape[0] of 0) runs no step; the test is unsigned.
    while ((uint32_t)store_index[0] < (uint32_t)loop->shape[0]) {
        tpu_parallel_start();
        for (int s = 0; s < 3; s++) {
            switch (order[s]) {
            case SWPL_STAGE_STORE:
                if (i > 1 && store) store(ctx, sets[i % 2], store_index, loop, param);
                break;
            case SWPL_STAGE_COMPUTE:
                if (i > 0 && k <= 1 && compute)
                    compute(sets[(i - 1) % 2], compute_index, loop, param, extra);
                break;
            default:
                if (k == 0 && load) load(ctx, sets[i % 2], load_index, loop, param);
                break;
            }
        }
        tpu_parallel_end();
        i++;
        copy_index(store_index, compute_index, rank);
        copy_index(compute_index, load_index, rank);
        if (k > 0)
            k++;
        else if (!advance(load_index, loop))
            k = 1;
    }
}

int get_neuron_csize_local(int h, int w) {
    const int64_t elems = (int64_t)h * w;
    return (int)(((elems + 15) & ~(int64_t)15) * 4);
}
