#ifndef QK_TESTS_HOST_POOL_TEST_AXIS_H
#define QK_TESTS_HOST_POOL_TEST_AXIS_H

// Window geometry of the pooling references: one direction of a window
// (input, output, kernel, stride, dilation, the first pad and the caller's
// last pad) with the pad that fits the requested output, the real inputs
// under a border window and the divisor of each average mode; and a walk
// over the real inputs of one 2-D window, the planes of one depth window
// and the outputs of a 3-D tile.

#include <stddef.h>

#include <algorithm>

namespace qk_local_test {

struct Axis {
    int in, out, k, s, d, first, last;
    // The last pad that makes the window yield `out` positions.
    int fitted() const { return std::max(0, (out - 1) * s + d * (k - 1) + 1 - in - first); }
    // Real inputs under window i, by the border-count rule.
    int count(int i) const {
        const int start = i * s - first;
        if (start < 0) return std::min(k + start, in);
        if (start + k > in) return in - start;
        return k;
    }
    // The divisor of output i for an average mode: the real inputs (mode
    // 1), the fitted last window without the added pad (mode 0), else k.
    // Windows without real input keep k.
    double divisor(int i, int mode) const {
        if (mode == 1) {
            const int c = count(i);
            return c > 0 ? c : k;
        }
        if (mode == 0 && i == out - 1 && fitted() > last && k - fitted() + last > 0)
            return k - fitted() + last;
        return k;
    }
};

// Calls f(row, column) for every real input of the window of output (y, x);
// true when there is one.
template <typename F>
bool for_window(const Axis &h, const Axis &w, int y, int x, F &&f) {
    bool any = false;
    for (int i = 0; i < h.k; i++) {
        const int r = y * h.s - h.first + i * h.d;
        if (r < 0 || r >= h.in) continue;
        for (int j = 0; j < w.k; j++) {
            const int q = x * w.s - w.first + j * w.d;
            if (q < 0 || q >= w.in) continue;
            f(r, q);
            any = true;
        }
    }
    return any;
}

// Calls f(plane) for every input plane of depth window od (tap t at start +
// t x dilation); true when there is one.
template <typename F>
bool for_depth(const Axis &d, int od, F &&f) {
    bool any = false;
    for (int t = 0; t < d.k; t++) {
        const int plane = od * d.s - d.first + t * d.d;
        if (plane < 0 || plane >= d.in) continue;
        f(plane);
        any = true;
    }
    return any;
}

// Calls f(ni, od, ch, y, x, at) for every output of a 3-D tile (d x n, c,
// oh, ow), at being the element index.
template <typename F>
void for_outputs(int n, int c, const Axis &d, const Axis &h, const Axis &w, F &&f) {
    size_t at = 0;
    for (int od = 0; od < d.out; od++)
        for (int ni = 0; ni < n; ni++)
            for (int ch = 0; ch < c; ch++)
                for (int y = 0; y < h.out; y++)
                    for (int x = 0; x < w.out; x++) f(ni, od, ch, y, x, at++);
}

}  // namespace qk_local_test

#endif
