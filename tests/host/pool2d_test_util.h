#ifndef QK_TESTS_HOST_POOL2D_TEST_UTIL_H
#define QK_TESTS_HOST_POOL2D_TEST_UTIL_H

// Plain 2-D pooling for the pooling request and entry tests: the geometry
// of a pooling with floor-rounded output sizes, and the input elements of
// every window gathered by a loop over the window.

#include <cmath>
#include <cstddef>
#include <vector>

namespace qk_test {

struct pool_geom {
    int n, c, h, w, kh, kw, pt, pb, pl, pr, sh, sw;
    int oh() const { return (h + pt + pb - kh) / sh + 1; }
    int ow() const { return (w + pl + pr - kw) / sw + 1; }
    size_t in_count() const { return (size_t)n * c * h * w; }
    size_t out_count() const { return (size_t)n * c * oh() * ow(); }
};

// One window: the maximum of its input elements with the first row-major
// position holding it (h x w when none), their sum and their count.
struct pooled {
    double best, sum;
    int count, at;
};

inline std::vector<pooled> pool_windows(const std::vector<double> &x, const pool_geom &g) {
    std::vector<pooled> y;
    for (int p = 0; p < g.n * g.c; p++)
        for (int i = 0; i < g.oh(); i++)
            for (int j = 0; j < g.ow(); j++) {
                pooled o = {-INFINITY, 0.0, 0, g.h * g.w};
                for (int r = 0; r < g.kh; r++)
                    for (int q = 0; q < g.kw; q++) {
                        const int yy = i * g.sh - g.pt + r, xx = j * g.sw - g.pl + q;
                        if (yy < 0 || yy >= g.h || xx < 0 || xx >= g.w) continue;
                        const double v = x[((size_t)p * g.h + yy) * g.w + xx];
                        if (v > o.best) o.best = v, o.at = yy * g.w + xx;
                        o.sum += v;
                        o.count++;
                    }
                y.push_back(o);
            }
    return y;
}

}  // namespace qk_test

#endif
