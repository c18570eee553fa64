#ifndef QK_TESTS_HOST_SPARSE_CONV3D_TEST_UTIL_H
#define QK_TESTS_HOST_SPARSE_CONV3D_TEST_UTIL_H

// Inputs of the sparse convolution tests: unique random sites of a cubic
// grid and small integer values, so that every sum of products is exact.

#include <stdint.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace qk_test {

using sparse_coord = std::array<int, 3>;

// n distinct cells of a grid x grid x grid grid, in random order.
inline std::vector<sparse_coord> random_sites(int n, int grid, std::mt19937 &rng) {
    std::vector<int> cells(grid * grid * grid);
    for (size_t i = 0; i < cells.size(); i++) cells[i] = (int)i;
    std::shuffle(cells.begin(), cells.end(), rng);
    std::vector<sparse_coord> sites;
    for (int i = 0; i < n; i++) {
        const int c = cells[i];
        sites.push_back({c / (grid * grid), c / grid % grid, c % grid});
    }
    return sites;
}

// count integers of lo .. hi as floats.
inline std::vector<float> small_ints(size_t count, int lo, int hi, std::mt19937 &rng) {
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<float> v(count);
    for (float &x : v) x = (float)dist(rng);
    return v;
}

// A problem of g.N random sites of a g.grid cube with features (N x ic) in
// -3 .. 3 and weights (K x oc x ic) in -2 .. 2.
template <typename Problem, typename Geometry>
Problem random_problem(const Geometry &g, uint32_t seed) {
    std::mt19937 rng(seed);
    Problem p{g, random_sites(g.N, g.grid, rng), {}, {}};
    p.feat = small_ints((size_t)g.N * g.ic, -3, 3, rng);
    p.weight = small_ints((size_t)g.K() * g.oc * g.ic, -2, 2, rng);
    return p;
}

}  // namespace qk_test

#endif
