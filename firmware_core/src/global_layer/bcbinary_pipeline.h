#ifndef BCBINARY_PIPELINE_H
#define BCBINARY_PIPELINE_H

// Slicing and three-stage pipeline of the broadcast binary layers, shared by
// the float and the integer layer: the output is cut over n and h (n first,
// c and w whole) into slices that fit the R buffer in the aligned layout;
// each step stores slice k - 2, loads A then B of slice k (an operand the
// slice does not change is not reloaded) and computes slice k - 1.

#include <stdint.h>

#include "common_def.h"

namespace qk::gl {

// Computes one slice: the A and B buffers hold the loaded shapes given.
typedef void (*bcbinary_compute_fn)(local_addr_t A, local_addr_t B, local_addr_t R,
                                    const dim4 *A_shape, const dim4 *B_shape, void *param);

struct bcbinary_plan;
// Bytes per lane of everything a slice of n x h output rows needs.
typedef int64_t (*bcbinary_size_fn)(const bcbinary_plan &p, int n, int h);

struct bcbinary_plan {
    global_addr_t A, B, R;
    dim4 A4, B4, O;                            // four-axis shapes; O the output
    data_type_t A_dtype, B_dtype, R_dtype;     // of the transfers
    int work_size;                             // element size the slices are sized with
    int64_t budget;                            // bytes per lane a slice may use
    // Size of a slice; null: the R slice alone at work_size bytes an element.
    bcbinary_size_fn slice_size;
    bool B_loaded;                             // false: B is not a tensor
    local_addr_t A_buf[2], B_buf[2], R_buf[2]; // ping and pong
    bcbinary_compute_fn compute;
    void *param;
    void *size_param;  // the caller's, for slice_size
    const char *path;  // printed path of the split check
    int split_line;    // its line
};

// The slice extents: n first, then h, cut into more sections until a slice
// fits the budget. On failure the split check ends the process when
// assert_on_fail is set and the assertion switch is on; else false.
bool bcbinary_split(const bcbinary_plan &p, bool assert_on_fail, int *nS, int *hS);

// The pipeline over slices of nS x hS (an output with an extent of 0 or
// less issues nothing).
void bcbinary_pipeline(const bcbinary_plan &p, int nS, int hS);

// Split, then pipeline; returns false, having issued nothing, when the split
// fails with the assertion switch off (with it on the split check ends the
// process). An output with an extent of 0 or less issues nothing.
bool bcbinary_run(const bcbinary_plan &p);

}  // namespace qk::gl

#endif
