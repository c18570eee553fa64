// The debug helpers create_host_ptr and get_lmem_tensor_data, and the
// internal steps of the normalisation kernels (the group-norm core, the L2
// normalise halves), on a node driven from the test thread.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "nodechip_norm.h"
#include "qet9k/cmodel/move_test_util.h"
#include "test_utils.h"
#include "tpu_kernel.h"

namespace firmware_core_local_layer_norm_helpers_test {

namespace {

using qk_move_test::L;
using qk_move_test::View;

// Source path that the death tests expect in the assertion text, so the patterns below depend on
// that source's location and on its line numbers.
const char *const kPath = "firmware_core/include/test_utils";

// Repeatable multiples of 0.25 between -12.5 and 12.5, which floats hold exactly. Index 0 gives
// (11 - 50) * 0.25 = -9.75. Since 37 and 101 share no factor, a value comes back only after 101
// elements, so a piece read from the wrong place shows up.
std::vector<float> values(size_t count) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; i++) v[i] = (float)((int)((i * 37 + 11) % 101) - 50) * 0.25f;
    return v;
}

TEST(CreateHostPtr, SizesAndOverflow) {
    const dim4 s = {2, 3, 4, 5};
    void *p = create_host_ptr(&s, DT_FP32);
    ASSERT_NE(p, nullptr);
    memset(p, 0, 2 * 3 * 4 * 5 * 4);  // the whole extent is ours (asan)
    free(p);
    // The product of four INT_MAX extents is near 2^124, far beyond 64 bits, so a size computed
    // without an overflow check would wrap. A negative extent must be refused too, and both cases
    // answer null.
    const dim4 huge = {INT_MAX, INT_MAX, INT_MAX, INT_MAX}, negative = {1, -1, 1, 1};
    EXPECT_EQ(create_host_ptr(&huge, DT_FP32), nullptr);
    EXPECT_EQ(create_host_ptr(&negative, DT_FP32), nullptr);
}

using NormHelpers = qk_move_test::KernelNode;

// Each tensor is written through the test's own View and read back through get_lmem_tensor_data,
// so the two descriptions of a layout have to agree element for element.
TEST_F(NormHelpers, ReadsAlignedAndStridedLayouts) {
    struct Row {
        uint32_t addr;
        dim4 shape;
        std::vector<int64_t> stride;  // empty: null stride, the aligned layout
    };
    // The strides choose the read path. {40, 15, 5, 1} leaves no gap inside a channel (3 rows of 5
    // make 15), {100, 40, 8, 1} leaves 3 elements after each row of 5, and a w stride of 2
    // separates the single elements.
    const std::vector<Row> rows = {
        {L(3, 0x100), {2, 70, 3, 5}, {}},                // aligned from lane 3
        {L(0, 0x2000), {2, 66, 3, 5}, {40, 15, 5, 1}},   // whole blocks
        {L(5, 0x4000), {2, 3, 4, 5}, {100, 40, 8, 1}},   // row by row
        {L(1, 0x6000), {1, 3, 2, 5}, {0, 40, 12, 2}},    // element by element
    };
    for (const Row &r : rows) {
        const View v{r.addr, r.shape.n, r.shape.c, r.shape.h, r.shape.w, 4, r.stride};
        const std::vector<float> x = values(v.count());
        qk_move_test::store(v, x);
        std::vector<float> got(v.count(), -1.0f);
        dim4 st;
        if (!r.stride.empty())
            st = {(int)r.stride[0], (int)r.stride[1], (int)r.stride[2], (int)r.stride[3]};
        get_lmem_tensor_data(got.data(), r.addr, &r.shape, r.stride.empty() ? nullptr : &st,
                             DT_FP32);
        EXPECT_EQ(got, x) << std::hex << r.addr;
    }
}

// A layout whose last pieces run past the lane, with the source line and expression of the check
// that has to stop it.
struct PastEnd {
    dim4 shape, stride;
    const char *line, *expr;
};
// Reads start at 0x3ff00, 256 bytes before the lane end at 0x40000. The block of 64 floats ends
// exactly there. With rows 80 bytes apart, row 3 covers bytes 240 to 304. With elements 8 bytes
// apart, element 32 starts at byte 256.
const std::vector<PastEnd> kPastEnd = {
    {{1, 1, 1, 64}, {64, 64, 64, 1}, "49",
     "total_offset + chunk_size < tpu_local_mem_size_per_npu()"},
    {{1, 1, 4, 16}, {80, 80, 20, 1}, "55",
     "total_offset + chunk_size < tpu_local_mem_size_per_npu()"},
    {{1, 1, 1, 64}, {128, 128, 128, 2}, "64",
     "total_offset + dsize < tpu_local_mem_size_per_npu()"},
};

using NormHelpersDeathTest = NormHelpers;

TEST_F(NormHelpersDeathTest, PiecesPastTheLaneEndAreRefused) {
    std::vector<float> sink(64 * 4);
    for (const PastEnd &r : kPastEnd) {
        // With the assertion switch on, the check ends the child process with code 233.
        EXPECT_EXIT(QK_DEATH(get_lmem_tensor_data(sink.data(), L(0, 0x3ff00), &r.shape,
                                                  &r.stride, DT_FP32)),
                    testing::ExitedWithCode(233),
                    qk_test::request_re(kPath, "get_lmem_tensor_data", r.line, r.expr))
            << r.line;
        // With the switch off, the same check still stops the read, now with code 255 and the
        // other message form. The switch is changed inside the child, so the parent and later
        // cases keep it on.
        EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert();
                             get_lmem_tensor_data(sink.data(), L(0, 0x3ff00), &r.shape,
                                                  &r.stride, DT_FP32)),
                    testing::ExitedWithCode(255),
                    qk_test::assert_re(kPath, "get_lmem_tensor_data", r.line, r.expr, "none."))
            << r.line;
    }
    // A piece ending exactly at the lane end is refused as well.
    const dim4 exact = {1, 1, 1, 64};
    EXPECT_EXIT(QK_DEATH(get_lmem_tensor_data(sink.data(), L(0, 0x3ff00), &exact, nullptr,
                                              DT_FP32)),
                testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "get_lmem_tensor_data", "49",
                                    "total_offset + chunk_size < tpu_local_mem_size_per_npu()"));
    const dim4 one = {1, 1, 1, 1};
    // With 64 lanes of 0x40000 bytes, 64 << 18 is the first address past the last lane.
    EXPECT_EXIT(QK_DEATH(get_lmem_tensor_data(sink.data(), 64u << 18, &one, nullptr, DT_FP32)),
                testing::ExitedWithCode(233),
                qk_test::request_re(
                    kPath, "get_lmem_tensor_data", "34",
                    "0 <= addr && addr < tpu_local_mem_size_per_npu() * tpu_npu_num()"));
    EXPECT_EXIT(QK_DEATH(get_lmem_tensor_data(sink.data(), 2, &one, nullptr, DT_FP32)),
                testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "get_lmem_tensor_data", "36", "addr % dsize == 0"));
    EXPECT_EXIT(QK_DEATH(get_lmem_tensor_data(sink.data(), 0, &one, nullptr, DT_INT4)),
                testing::ExitedWithCode(233),
                qk_test::request_re(kPath, "get_lmem_tensor_data", "33",
                                    "dtype != DT_INT4 && dtype != DT_UINT4"));
}

TEST_F(NormHelpers, GroupNormCoreInLayerModeOverW) {
    // (n, c, d, h, w) = (1, 3, 1, 2, 5), axis 4: one mean per row of w.
    const int shape[5] = {1, 3, 1, 2, 5};
    // The tile folds d into h, which changes nothing here as d is 1. The reduced shape keeps one
    // value for each of the 3 * 2 = 6 rows.
    const dim4 tile = {1, 3, 2, 5}, red = {1, 3, 2, 1};
    const std::vector<float> x = values(30);
    qk_move_test::store(View{L(0, 0), 1, 3, 2, 5, 4}, x);
    const group_norm_addrs addrs = {L(0, 0),      L(0, 0x1000), 0xffffffffu, 0xffffffffu,
                                    L(0, 0x2000), L(0, 0x3000), L(0, 0x4000), DT_FP32};
    const group_norm_params params = {1, 1e-5f, 0, 1, 1, 1};
    general_group_norm_local(&addrs, &params, shape, 4);
    // The lanes are read from the test thread, so the issued commands have to finish first.
    wait();
    std::vector<float> out(30), mean(6), rstd(6);
    get_lmem_tensor_data(out.data(), addrs.output, &tile, nullptr, DT_FP32);
    get_lmem_tensor_data(mean.data(), addrs.mean, &red, nullptr, DT_FP32);
    get_lmem_tensor_data(rstd.data(), addrs.rstd, &red, nullptr, DT_FP32);
    for (int row = 0; row < 6; row++) {
        double m = 0, v = 0;
        for (int w = 0; w < 5; w++) m += x[row * 5 + w];
        m /= 5;
        for (int w = 0; w < 5; w++) v += (x[row * 5 + w] - m) * (x[row * 5 + w] - m);
        // The reference divides by 5, not 4, and adds epsilon to the variance inside the root,
        // matching the 1e-5 in params. Row 0 is -9.75, -0.5, 8.75, -7.25, 2, with mean -1.35.
        const double r = 1.0 / std::sqrt(v / 5 + 1e-5);
        // The tolerance is relative above magnitude 1 and absolute below it, so a mean near zero
        // does not demand an impossible precision.
        EXPECT_NEAR(mean[row], m, 1e-5 * std::max(1.0, std::fabs(m))) << row;
        EXPECT_NEAR(rstd[row], r, 1e-5 * std::max(1.0, r)) << row;
        for (int w = 0; w < 5; w++)
            EXPECT_NEAR(out[row * 5 + w], (x[row * 5 + w] - m) * r, 1e-5) << row << " " << w;
    }
}

TEST_F(NormHelpers, L2NormaliseHalvesPrintAndScale) {
    const dim4 s = {1, 3, 2, 2};
    const std::vector<float> x = values(12), scale = {2.0f, -1.0f, 0.5f};
    qk_move_test::store(View{L(0, 0), 1, 3, 2, 2, 4}, x);
    qk_move_test::store(View{L(0, 0x3000), 1, 3, 1, 1, 4, {}, true}, scale);
    testing::internal::CaptureStdout();
    tensor_normalize(L(0, 0), L(0, 0x1000), L(0, 0x2000), 1, 3, 2, 1e-6f, 2, 0);
    // Scales in place, since source and destination are both 0x1000. With channel_shared = 0 the
    // factors come from the tensor at 0x3000, and the scalar 0.5 is printed but does not enter the
    // expected values.
    tensor_scale(L(0, 0x1000), L(0, 0x1000), L(0, 0x3000), 1, 3, 2, 0.5f, 2, 0, 1);
    wait();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DBG] tensor_normalize: bottom_lo = 0x00000000, top_lo = 0x00001000, n=1, c=3, "
              "h=2, w=2, across_spatial=0, eps=1e-06\n"
              "[DBG] tensor_scale: bottom_lo = 0x00001000, top_lo = 0x00001000, scale_lo = "
              "0x00003000, n=1, c=3, h=2, w=2, channel_shared=0, scale=0.5, relu=1\n");
    std::vector<float> out(12);
    get_lmem_tensor_data(out.data(), L(0, 0x1000), &s, nullptr, DT_FP32);
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < 4; i++) {
            // With across_spatial = 0 the norm runs over the 3 channels at one position, and
            // epsilon starts the sum, inside the root. Channel 1 has factor -1, so relu turns its
            // positive inputs into 0.
            double sum = 1e-6;
            for (int k = 0; k < 3; k++) sum += (double)x[k * 4 + i] * x[k * 4 + i];
            const double want = std::max(0.0, x[c * 4 + i] / std::sqrt(sum) * scale[c]);
            // The small absolute term keeps the bound above zero where relu makes the wanted value
            // 0.
            EXPECT_NEAR(out[c * 4 + i], want, std::fabs(want) * 2e-6 + 1e-30) << c << " " << i;
        }
}

}  // namespace

}  // namespace firmware_core_local_layer_norm_helpers_test
