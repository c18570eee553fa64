// The two steps of the triangularise kernel on a node driven from the test
// thread: the difference matrix (rows, columns, their difference, copied to
// every batch) and the threshold select on a given matrix, 4-byte and
// through the 1- and 2-byte mask written over the matrix.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nodechip_triangularize.h"
#include "tpu_utils.h"
#include "qet9k/cmodel/move_test_util.h"

namespace firmware_core_local_layer_triangularize_core_test {

namespace {

using qk_move_test::L;
using qk_move_test::View;

using TriangularizeCore = qk_move_test::KernelNode;

TEST_F(TriangularizeCore, DifferenceMatrixHoldsColumnMinusRowInEveryBatch) {
    const struct {
        int n, rows, cols;
    } cases[] = {{1, 5, 7}, {3, 70, 4}, {2, 130, 33}};
    for (const auto &k : cases) {
        qk_move_test::fill_lanes(0, 0x20000, 0xee);
        const local_addr_t rows = L(0, 0x100), cols = L(0, 0x200), matrix = L(0, 0x1000);
        gen_arith_matrix(matrix, rows, cols, k.n, k.rows, k.cols);
        wait();
        const View m{matrix, k.n, k.rows, 1, k.cols, 4};
        const std::vector<int32_t> got = qk_move_test::load<int32_t>(m);
        size_t e = 0;
        for (int b = 0; b < k.n; b++)
            for (int i = 0; i < k.rows; i++)
                for (int j = 0; j < k.cols; j++, e++)
                    ASSERT_EQ(got[e], j - i) << "batch " << b << " row " << i << " col " << j;
    }
}

// A matrix of chosen values: the select keeps the input where the value is
// above T (upper) or below T (lower), T = diagonal + row start - column
// start - 1 (+ 2 for the lower form).
TEST_F(TriangularizeCore, SelectAgainstTheThreshold) {
    const int n = 2, rows = 3, cols = 20;
    const dim4 shape = {n, rows, cols, 1};
    const size_t count = (size_t)n * rows * cols;
    std::vector<int32_t> diff(count);
    for (size_t e = 0; e < count; e++) diff[e] = (int32_t)((e * 7) % 23) - 11;
    const struct {
        int upper, diagonal, row_start, col_start;
    } cases[] = {{1, 0, 0, 0}, {1, 3, 2, 1}, {0, 0, 0, 0}, {0, -4, 1, 5}};
    for (data_type_t dt : {DT_FP32, DT_INT32, DT_FP16, DT_BFP16, DT_INT8, DT_UINT8}) {
        const int es = tpu_data_type_size(dt);
        for (const auto &k : cases) {
            const local_addr_t in = L(0, 0x0), matrix = L(0, 0x1000), out = L(0, 0x2000);
            const View vi{in, n, rows, 1, cols, es}, vm{matrix, n, rows, 1, cols, 4},
                vo{out, n, rows, 1, cols, es};
            std::vector<uint8_t> bytes(count * es);
            for (size_t e = 0; e < bytes.size(); e++) bytes[e] = (uint8_t)(0x30 + e % 13);
            for (size_t e = 0; e < count; e++)
                memcpy(vi.at((int)(e / (rows * cols)), (int)(e / cols) % rows, 0, (int)(e % cols)),
                       bytes.data() + e * es, es);
            qk_move_test::store(vm, diff);
            triangularize_core(in, matrix, out, &shape, k.row_start, k.col_start, k.upper,
                               k.diagonal, dt);
            wait();
            const int T = k.diagonal + k.row_start - k.col_start - 1 + (k.upper ? 0 : 2);
            for (size_t e = 0; e < count; e++) {
                const bool keep = k.upper ? diff[e] > T : diff[e] < T;
                std::vector<uint8_t> want(es, 0), got(es);
                if (keep) memcpy(want.data(), bytes.data() + e * es, es);
                memcpy(got.data(),
                       vo.at((int)(e / (rows * cols)), (int)(e / cols) % rows, 0, (int)(e % cols)),
                       es);
                ASSERT_EQ(got, want) << "type " << dt << " T " << T << " value " << diff[e];
            }
        }
    }
}

}  // namespace

}  // namespace firmware_core_local_layer_triangularize_core_test
