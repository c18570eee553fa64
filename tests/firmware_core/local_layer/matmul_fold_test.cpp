// The batch fold of the matrix-multiply kernels and its inverse, on a node
// driven from the test thread: folded rows go back to their batch slots,
// the fold moves batches into rows, and 64 channels per batch move nothing.
#include <gtest/gtest.h>

#include <vector>

#include "local_matmul_util.h"
#include "qet9k/cmodel/move_test_util.h"

namespace firmware_core_local_layer_matmul_fold_test {

namespace {

using qk_move_test::L;
using qk_move_test::View;

using MatmulFold = qk_move_test::KernelNode;

std::vector<uint16_t> seq(size_t n) {
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint16_t)(i * 7 + 3);
    return v;
}

TEST_F(MatmulFold, UnfoldRestoresBatchSlots) {
    struct tc {
        dim4 shape;
        data_type_t dt;
        int es;
    };
    for (const tc &k : {tc{{3, 8, 5, 1}, DT_FP32, 4}, tc{{2, 20, 40, 1}, DT_FP16, 2},
                        tc{{4, 16, 3, 7}, DT_FP16, 2}}) {
        const dim4 &s = k.shape;
        qk_move_test::fill_lanes(0, 0x8000, 0x5a);
        const View folded{L(0, 0), 1, s.n * s.c, s.h, s.w, k.es};
        const std::vector<uint16_t> data = seq(folded.count() * (size_t)k.es / 2);
        // Element-size agnostic: the folded rows as raw 16-bit words.
        const View raw_folded{L(0, 0), 1, s.n * s.c, s.h, s.w * k.es / 2, 2};
        qk_move_test::store(raw_folded, data);
        left_hdim_to_ndim(L(0, 0), s, k.dt);
        wait();
        const View raw_batches{L(0, 0), s.n, s.c, s.h, s.w * k.es / 2, 2,
                               {View{L(0, 0), s.n, s.c, s.h, s.w, k.es}.ns() * k.es / 2,
                                View{L(0, 0), s.n, s.c, s.h, s.w, k.es}.cs() * k.es / 2,
                                s.w * k.es / 2, 1}};
        // Batch 0 stays in place; batch k came from channels k x c.
        EXPECT_EQ(qk_move_test::load<uint16_t>(raw_batches), data)
            << s.n << " " << s.c << " " << s.h << " " << s.w;
    }
}

TEST_F(MatmulFold, FoldThenUnfoldIsTheIdentityAndFullLanesMoveNothing) {
    const dim4 s = {3, 8, 4, 1};
    qk_move_test::fill_lanes(0, 0x8000, 0x5a);
    const View batches{L(0, 0), s.n, s.c, s.h, s.w, 2};
    const std::vector<uint16_t> data = seq(batches.count());
    qk_move_test::store(batches, data);
    const uint32_t before = bd_commands();
    qk_local::mm_fold_batches(L(0, 0), s, DT_FP16);
    wait();
    EXPECT_EQ(bd_commands() - before, 2u);
    const View folded{L(0, 0), 1, s.n * s.c, s.h, s.w, 2};
    EXPECT_EQ(qk_move_test::load<uint16_t>(folded), data);
    // Overwrite the slots, then bring them back from the rows.
    qk_move_test::fill_lanes(0, 0x1000, 0);
    qk_move_test::store(folded, data);
    left_hdim_to_ndim(L(0, 0), s, DT_FP16);
    wait();
    EXPECT_EQ(qk_move_test::load<uint16_t>(batches), data);

    const uint32_t at = bd_commands();
    left_hdim_to_ndim(L(0, 0), {2, 64, 4, 1}, DT_FP16);
    qk_local::mm_fold_batches(L(0, 0), {2, 128, 4, 1}, DT_FP16);
    wait();
    EXPECT_EQ(bd_commands(), at);
}

}  // namespace

}  // namespace firmware_core_local_layer_matmul_fold_test
