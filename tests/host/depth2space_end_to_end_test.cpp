// Depth-to-space (id 34) and batch-to-space (id 67) end to end: the host
// runtime posts the request, or a named kernel that runs the channel shuffle
// and reorg adaptors between tpu_initialize and tpu_poll; the firmware routes
// it, the engine threads move the data, and the host compares global memory
// with plain index loops written here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conv_request_test_util.h"
#include "depth2space_test_util.h"

namespace host_depth2space_end_to_end_test {

namespace {

using namespace d2s_test;

// ---- depth to space -----------------------------------------------------------------------

TEST_F(Depth2SpaceE2E, AllFlagCombinationsMatchTheMapping) {
    // Counts through all 32 settings of the five flags, the highest bit going to the first field:
    // bits 26 is 11010 in binary and gives {1, 1, 0, 1, 0}. The inversed flag then picks a shape
    // that the block divides.
    for (int bits = 0; bits < 32; bits++) {
        const d2s_flags f = {bits >> 4 & 1, bits >> 3 & 1, bits >> 2 & 1, bits >> 1 & 1,
                             bits & 1};
        // Block 2 x 3: 12 channels become 2, or a 4 x 6 plane becomes 2 x 2.
        if (!f.inversed)
            check_d2s(2, 12, 3, 4, 2, 3, f, QK_DTYPE_FP32);
        else
            check_d2s(2, 2, 4, 6, 2, 3, f, QK_DTYPE_FP32);
    }
}

TEST_F(Depth2SpaceE2E, TypesAndLargerShapes) {
    struct c_t {
        int n, c, h, w, bh, bw;
        d2s_flags f;
        int32_t dtype;
    };
    // Sizes are those of the input. Without the third flag, c must be a multiple of bh * bw, as in
    // 32 / (4 * 2) = 4; with it, h and w must be multiples of bh and bw, as in a 12 x 90 plane
    // that becomes 6 x 30 with 4 * 6 = 24 channels.
    const c_t cases[] = {
        {2, 16, 9, 70, 2, 2, {1, 1, 0, 1, 0}, QK_DTYPE_FP16},
        {1, 32, 5, 33, 4, 2, {1, 1, 0, 1, 0}, QK_DTYPE_INT8},
        {3, 4, 12, 90, 2, 3, {1, 1, 1, 0, 0}, QK_DTYPE_FP16},
        {2, 3, 8, 40, 4, 4, {1, 1, 1, 0, 0}, QK_DTYPE_INT8},
        {1, 18, 7, 5, 3, 3, {0, 1, 0, 0, 1}, QK_DTYPE_FP32},
        {2, 5, 6, 6, 2, 2, {1, 0, 1, 1, 1}, QK_DTYPE_FP32},
        // A block wider than the DMA's w stride reach: the w axis is looped.
        {1, 2 * 48, 3, 4, 1, 48, {1, 1, 0, 0, 0}, QK_DTYPE_FP32},
    };
    for (const c_t &c : cases) check_d2s(c.n, c.c, c.h, c.w, c.bh, c.bw, c.f, c.dtype);
}

TEST_F(Depth2SpaceE2E, PathsByTheCommandsTheyIssue) {
    // CRD from NCHW to NCHW interleaves on the tensor engine; an NHWC side
    // takes strided DMA copies only.
    struct c_t {
        d2s_flags f;
        bool tensor_engine;
    };
    // Expected use of the tensor engine per flag set. The order flag alone does not decide it:
    // with crd 0 the inverse direction uses the engine while the forward one does not, and setting
    // the last flag on the first case moves it to DMA as well.
    const c_t cases[] = {
        {{1, 1, 0, 1, 0}, true},  {{1, 1, 1, 0, 0}, true},  {{1, 1, 0, 0, 0}, false},
        {{0, 1, 0, 1, 0}, false}, {{1, 0, 0, 1, 0}, false}, {{1, 1, 0, 1, 1}, false},
    };
    for (const c_t &c : cases) {
        int shape[4];
        layout_shape(1, 8, 4, 4, c.f.in_nchw, shape);
        const std::vector<uint8_t> in = random_elements(128, 4, 5);
        put(kIn, in);
        const qk_api_depth2space_t rec = d2s_record(shape, 2, 2, c.f, QK_DTYPE_FP32);
        const qk_test::posted r =
            qk_test::post_recorded(&rec, sizeof(rec), QK_API_ID_DEPTH2SPACE);
        EXPECT_EQ(r.ret, 0);
        EXPECT_NE(r.text.find(kD2sHead), std::string::npos) << r.text;
        // The recorded tensor engine commands show which path was taken. The output alone could
        // not, because both paths must give the same bytes; DMA commands are expected either way.
        EXPECT_EQ(!r.bd.empty(), c.tensor_engine) << c.f.in_nchw << c.f.out_nchw << c.f.crd;
        EXPECT_FALSE(r.gdma.empty());
        EXPECT_EQ(get(kOut, 512), ref_d2s(in, shape, 2, 2, c.f, 4));
    }
}

TEST_F(Depth2SpaceE2E, UnitBlockCopiesTheInput) {
    // In each flag set the input and output layouts agree, so a 1 x 1 block leaves nothing to
    // reorder. With differing layouts the result would be a transpose and not the input's bytes.
    for (const d2s_flags f : {d2s_flags{1, 1, 0, 1, 0}, d2s_flags{1, 1, 0, 0, 0},
                              d2s_flags{1, 1, 1, 0, 0}, d2s_flags{0, 0, 1, 1, 1}}) {
        const int shape[4] = {2, 3, 4, 5};
        const std::vector<uint8_t> in = random_elements(120, 4, 3);
        put(kIn, in);
        guard(kOut, 480);
        post_d2s(d2s_record(shape, 1, 1, f, QK_DTYPE_FP32));
        EXPECT_EQ(get(kOut, 480), in);
        expect_guard(kOut + 480);
    }
}

TEST_F(Depth2SpaceE2E, CrdAndDcrBlockOrder) {
    // Channel k holds the value k everywhere; output (1, C', 2, 2).
    for (int c : {8, 4}) {
        // With 8 channels there are two output channels and the orders differ. With 4 there is
        // one, and both reduce to k = row * 2 + column, so the two results must be equal.
        std::vector<float> in((size_t)c);
        for (int k = 0; k < c; k++) in[k] = (float)k;
        ASSERT_EQ(qk_host_s2d(0, kIn, in.data(), in.size() * 4), 0);
        const int shape[4] = {1, c, 1, 1};
        post_d2s(d2s_record(shape, 2, 2, {1, 1, 0, 1, 0}, QK_DTYPE_FP32));
        const std::vector<float> crd = qk_test::read_back<float>(kOut, in.size());
        post_d2s(d2s_record(shape, 2, 2, {1, 1, 0, 0, 0}, QK_DTYPE_FP32));
        const std::vector<float> dcr = qk_test::read_back<float>(kOut, in.size());
        if (c == 8) {
            // Channel 1: output channel 0 at block (0, 1) in CRD order,
            // output channel 1 at block (0, 0) in DCR order.
            EXPECT_EQ(crd[0 * 4 + 0 * 2 + 1], 1.0f);
            EXPECT_EQ(dcr[1 * 4 + 0 * 2 + 0], 1.0f);
            EXPECT_NE(crd, dcr);
        } else {
            EXPECT_EQ(crd, dcr);
        }
    }
}

TEST_F(Depth2SpaceE2E, SpaceToDepthUndoesDepthToSpace) {
    // The forward step gives (2, 12 / 6, 5 * 2, 7 * 3) = (2, 2, 10, 21). Odd, unequal sides and an
    // uneven block make swapped axes show up.
    const int n = 2, c = 12, h = 5, w = 7, bh = 2, bw = 3;
    const size_t count = (size_t)n * c * h * w;
    const std::vector<uint8_t> in = random_elements(count, 4, 11);
    for (int crd = 0; crd < 2; crd++)
        for (int swap = 0; swap < 2; swap++) {
            put(kIn, in);
            const int shape[4] = {n, c, h, w};
            post_d2s(d2s_record(shape, bh, bw, {1, 1, 0, crd, swap}, QK_DTYPE_FP32));
            guard(kBack, count * 4);
            const int back_shape[4] = {n, c / (bh * bw), h * bh, w * bw};
            // Reads the first request's output, so the order of the two posts matters. The crd and
            // swap flags have to be the same both ways, because only the matching mapping is the
            // inverse.
            post_d2s(d2s_record(back_shape, bh, bw, {1, 1, 1, crd, swap}, QK_DTYPE_FP32, kOut,
                                kBack));
            EXPECT_EQ(get(kBack, count * 4), in) << crd << swap;
            expect_guard(kBack + count * 4);
        }
}

// ---- the adaptors -------------------------------------------------------------------------

TEST_F(Depth2SpaceE2E, ChannelShuffleOfSixByTwo) {
    const std::vector<int> shape = {2, 6, 3, 4};
    std::vector<float> in(element_count(shape));
    // A plane has 3 * 4 = 12 elements, so (i / 12) % 6 is the channel number and each channel is
    // filled with its own number.
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)((i / 12) % 6);
    ASSERT_EQ(qk_host_s2d(0, kIn, in.data(), in.size() * 4), 0);
    guard(kOut, in.size() * 4);
    ASSERT_EQ(qk_test::kernel_request(kKernel, kernel_args(OP_SHUFFLE, shape, 2, QK_DTYPE_FP32)),
              0);
    const std::vector<float> out = qk_test::read_back<float>(kOut, in.size());
    // Two groups of three channels, (0, 1, 2) and (3, 4, 5), are read across: first of each,
    // second of each, third of each. Output channel 1 therefore comes from input channel 3.
    const float order[6] = {0, 3, 1, 4, 2, 5};
    for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(out[i], order[(i / 12) % 6]) << i;
    expect_guard(kOut + in.size() * 4);
}

TEST_F(Depth2SpaceE2E, ReorgRoundTripAndDynamicAdaptor) {
    const std::vector<int> shape = {2, 12, 4, 6};  // the space-to-depth output
    const size_t count = element_count(shape);
    const std::vector<uint8_t> in = random_elements(count, 1, 21);
    put(kIn, in);
    d2s_args a = kernel_args(OP_REORG, shape, 2, QK_DTYPE_INT8);
    // The block argument of 2 is kept for the height only; the width stride is set apart, so a
    // mix-up of the two would give the wrong plane.
    a.stride_w = 3;
    a.reverse = 1;  // (2, 12, 4, 6) -> (2, 2, 8, 18)
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    const int s[4] = {2, 12, 4, 6};
    // The static adaptor follows the order with crd 0, while the dynamic one at the end of the
    // test is held to crd 1.
    EXPECT_EQ(get(kOut, count), ref_d2s(in, s, 2, 3, {1, 1, 0, 0, 0}, 1));
    // The opposite direction takes the result just written and must restore the input bytes. It
    // has to run before the dynamic adaptor, which writes over kOut.
    a.reverse = 0;
    a.in = kOut;
    a.out = kBack;
    guard(kBack, count);
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(get(kBack, count), in);
    expect_guard(kBack + count);
    // The dynamic adaptor: CRD depth-to-space with block (2, 3).
    d2s_args g = kernel_args(OP_D2S_GLOBAL, shape, 2, QK_DTYPE_INT8);
    g.stride_w = 3;
    ASSERT_EQ(qk_test::kernel_request(kKernel, g), 0);
    EXPECT_EQ(get(kOut, count), ref_d2s(in, s, 2, 3, {1, 1, 0, 1, 0}, 1));
}

TEST_F(Depth2SpaceE2E, BatchToSpaceMatchesTheMapping) {
    struct c_t {
        uint32_t shape[4];
        uint32_t bh, bw;
        uint32_t crop[4];
        int32_t dtype;
    };
    // Crops are top, bottom, left, right, and are taken off after the blocks are spread out. For
    // {12, 3, 5, 7} with block 2 x 3 and crops {1, 2, 2, 1} the output is n 12 / 6 = 2, h 10 - 3 =
    // 7 and w 21 - 3 = 18.
    const c_t cases[] = {
        {{2, 3, 4, 5}, 1, 1, {0, 0, 0, 0}, QK_DTYPE_FP32},
        {{4, 1, 2, 2}, 2, 2, {0, 0, 0, 0}, QK_DTYPE_FP32},
        {{4, 1, 2, 2}, 2, 2, {1, 0, 0, 0}, QK_DTYPE_FP32},
        {{12, 3, 5, 7}, 2, 3, {1, 2, 2, 1}, QK_DTYPE_FP16},
        {{8, 2, 3, 4}, 2, 2, {3, 0, 5, 0}, QK_DTYPE_INT8},
        // n not divisible by the block: the trailing batch is ignored.
        {{9, 2, 3, 3}, 2, 2, {0, 1, 0, 1}, QK_DTYPE_FP32},
        // h*w beyond the per-plane capacity: slices of whole rows with a top
        // crop past the first slice; w alone beyond it too, with a left crop
        // wider than one column slice.
        {{4, 2, 6, 3000}, 2, 2, {7, 2, 3001, 7}, QK_DTYPE_FP32},
        {{4, 1, 2, 12000}, 1, 4, {0, 0, 40000, 3}, QK_DTYPE_FP32},
        {{2, 1, 2, 50000}, 1, 2, {0, 1, 45000, 3}, QK_DTYPE_INT8},
        {{6, 2, 40, 300}, 3, 2, {5, 4, 3, 2}, QK_DTYPE_FP16},
        // Several plane groups.
        {{4, 70, 100, 100}, 2, 2, {3, 1, 2, 5}, QK_DTYPE_FP32},
    };
    for (const c_t &c : cases) {
        const size_t es = dtype_size(c.dtype);
        const size_t count = (size_t)c.shape[0] * c.shape[1] * c.shape[2] * c.shape[3];
        const std::vector<uint8_t> in = random_elements(count, es, (uint32_t)count);
        put(kIn, in);
        size_t out_count = 0;
        // The reference runs before the request because it also returns the output count. Crops
        // and ignored batches make the output smaller than the input, so the guard cannot be
        // placed from the input's size.
        const std::vector<uint8_t> want = ref_b2s(in, c.shape, c.bh, c.bw, c.crop, es, &out_count);
        guard(kOut, out_count * es);
        const qk_api_batch2space_t rec =
            b2s_record({c.shape[0], c.shape[1], c.shape[2], c.shape[3]}, c.bh, c.bw, c.crop,
                       c.dtype);
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_host_request(0, QK_API_ID_BATCH2SPACE, &rec, sizeof(rec)), 0);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find(kB2sHead), std::string::npos) << printed;
        EXPECT_EQ(get(kOut, out_count * es), want)
            << c.shape[0] << "x" << c.shape[1] << "x" << c.shape[2] << "x" << c.shape[3]
            << " block " << c.bh << "x" << c.bw << " crops " << c.crop[0] << " " << c.crop[1]
            << " " << c.crop[2] << " " << c.crop[3];
        expect_guard(kOut + out_count * es);
    }
}

TEST_F(Depth2SpaceE2E, BatchToSpaceOfAThreeDimensionalRecordReadsWOfOne) {
    // (4, 2, 3) is (4, 2, 3, 1): block 2 x 2 gives (1, 2, 6, 2).
    const std::vector<uint8_t> in = random_elements(24, 4, 8);
    put(kIn, in);
    const uint32_t crop[4] = {0, 0, 0, 0}, s[4] = {4, 2, 3, 1};
    size_t out_count = 0;
    const std::vector<uint8_t> want = ref_b2s(in, s, 2, 2, crop, 4, &out_count);
    // The sizes of 96 bytes below rest on this count: 1 * 2 * 6 * 2 = 24 elements of 4 bytes. The
    // test stops here if the reference disagrees.
    ASSERT_EQ(out_count, 24u);
    guard(kOut, 96);
    // The record is given only three dimensions, while the reference gets the trailing 1 written
    // out; equal results show that the absent width counts as 1.
    const qk_api_batch2space_t rec = b2s_record({4, 2, 3}, 2, 2, crop, QK_DTYPE_FP32);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_BATCH2SPACE, &rec, sizeof(rec)), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get(kOut, 96), want);
    expect_guard(kOut + 96);
}

}  // namespace

}  // namespace host_depth2space_end_to_end_test
