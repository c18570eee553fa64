#ifndef QK_DEVICE_CV_WINDOW_H
#define QK_DEVICE_CV_WINDOW_H

// Row windows of the float filter kernels: every lane holds a run of
// consecutive image rows plus the halo rows above and below that its filter
// needs, each row padded left and right, in f32. Borders are mirrored
// without repeating the edge. Loads read only rows inside the image.

#include <stdint.h>

#include "common_def.h"

namespace qk::cv {

struct row_window {
    uint64_t src;         // first pixel of row 0
    int64_t src_stride;   // bytes between rows
    int step;             // bytes between pixels of a row (1, or 3 interleaved)
    int width, height;    // W, H
    int top, bottom;      // halo rows above and below a lane's run
    int left, right;      // padding columns; the row pitch is left + W + right
    local_addr_t stage;   // 8-bit staging area, same pitch
    local_addr_t in;      // f32 windows
    int pitch() const { return left + width + right; }
};

// The lanes of one slice: `lanes` lanes from image row `first`, `per_lane`
// rows each except the last, which has `last` rows.
struct window_slice {
    int64_t first;
    int per_lane, lanes, last;
    int rows_of(int lane) const { return lane + 1 < lanes ? per_lane : last; }
    int window_rows(const row_window &g) const { return per_lane + g.top + g.bottom; }
};

// Loads the slice's windows: the 8-bit rows through the staging area to
// f32 at column `left`, then the missing rows and the padding columns by
// reflection.
void load_windows(const row_window &g, const window_slice &s);

}  // namespace qk::cv

#endif
