// The frame of the local entry adaptors: the clipping of a slice window,
// the slice-shape rule and its fold, the shape taken straight from the slice
// record; and the zero-point width rule of integer requantisation, which the
// model's narrowing of the zero point hides from the results.
#include <gtest/gtest.h>

#include <initializer_list>

#include "api_local_common.h"
#include "api_local_quant.h"

namespace firmware_core_local_layer_api_local_common_test {

namespace {

using qk::local::local_slice_dim4;
using qk::local::local_slice_shape;
using qk::local::sec_slice_dim4;

tensor_spec_t spec(std::initializer_list<int> extents) {
    tensor_spec_t s{};
    s.dims = (int32_t)extents.size();
    int i = 0;
    for (int e : extents) s.shape[i++] = e;
    return s;
}

sec_info_t slot(int group_type, int n, int d, int h, int w) {
    sec_info_t s{};
    s.group_type = group_type;
    s.n_slice = s.out_n_slice = n;
    s.d_slice = d;
    s.h_slice = s.out_h_slice = h;
    s.w_slice = s.out_w_slice = w;
    return s;
}

TEST(ClipSliceAndUnused, Table) {
    struct Row {
        int start, len, size, ub, ua;
        int real, pad_before, pad_after, ub_out, ua_out;
    };
    const Row rows[] = {
        // The window starts in the padding above the tensor.
        {-2, 6, 10, 0, 0, 4, 2, 0, 0, 0},
        // The window passes the tensor's end.
        {7, 6, 10, 0, 0, 3, 0, 3, 0, 0},
        // Inside, with unused rows on both sides.
        {2, 5, 10, 1, 2, 5, 0, 0, 1, 2},
        // Starting at -1 with one unused row: the unused row is the padding.
        {-1, 6, 10, 1, 0, 5, 0, 0, 0, 0},
        // Starting at -1 with two unused rows: one of them is a real row.
        {-1, 6, 10, 2, 0, 5, 0, 0, 1, 0},
        // Passing the end, the unused rows reach back into the tensor.
        {7, 6, 10, 0, 4, 3, 0, 0, 0, 1},
        // Passing the end by more than the unused rows.
        {7, 6, 10, 0, 1, 3, 0, 2, 0, 0},
        // Negative unused-after inside the tensor counts as 0.
        {0, 4, 10, 0, -3, 4, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        int real = -1, pb = -1, pa = -1, ubo = -1, uao = -1;
        clip_slice_and_unused(r.start, r.len, r.size, r.ub, r.ua, &real, &pb, &pa, &ubo, &uao);
        EXPECT_EQ(real, r.real) << r.start << " " << r.len;
        EXPECT_EQ(pb, r.pad_before) << r.start << " " << r.len;
        EXPECT_EQ(pa, r.pad_after) << r.start << " " << r.len;
        EXPECT_EQ(ubo, r.ub_out) << r.start << " " << r.len;
        EXPECT_EQ(uao, r.ua_out) << r.start << " " << r.len;
    }
}

TEST(ClipSliceAndUnused, NullOutputsAreSkipped) {
    int real = 0;
    clip_slice_and_unused(-2, 6, 10, 0, 0, &real, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(real, 4);
    int pa = 0;
    clip_slice_and_unused(7, 6, 10, 0, 0, &real, nullptr, &pa, nullptr, nullptr);
    EXPECT_EQ(real, 3);
    EXPECT_EQ(pa, 3);
}

TEST(LocalSliceShape, BroadcastOperandKeepsItsOnes) {
    const sec_info_t sec = slot(0, 2, 1, 5, 7);
    const tensor_spec_t input = spec({4, 16, 10, 7}), bias = spec({1, 16, 1, 1});
    const dim4 a = local_slice_dim4(&input, &sec), b = local_slice_dim4(&bias, &sec);
    EXPECT_EQ(a.n, 2);
    EXPECT_EQ(a.c, 16);
    EXPECT_EQ(a.h, 5);
    EXPECT_EQ(a.w, 7);
    EXPECT_EQ(b.n, 1);
    EXPECT_EQ(b.c, 16);
    EXPECT_EQ(b.h, 1);
    EXPECT_EQ(b.w, 1);
}

TEST(LocalSliceShape, FiveDimsByGroupType) {
    const tensor_spec_t t = spec({2, 8, 3, 6, 5});
    // A 2-D group folds the last two extents into w.
    const sec_info_t flat = slot(0, 2, 1, 3, 30);
    const qk::local::slice5 f = local_slice_shape(&t, &flat);
    EXPECT_EQ(f.d, 1);
    EXPECT_EQ(f.h, 3);
    EXPECT_EQ(f.w, 30);
    // A 3-D group slices the depth; the kernel sees n x d batches.
    const sec_info_t deep = slot(1, 2, 2, 6, 5);
    const qk::local::slice5 s = local_slice_shape(&t, &deep);
    EXPECT_EQ(s.n, 2);
    EXPECT_EQ(s.c, 8);
    EXPECT_EQ(s.d, 2);
    EXPECT_EQ(s.h, 6);
    EXPECT_EQ(s.w, 5);
    const dim4 folded = local_slice_dim4(&t, &deep);
    EXPECT_EQ(folded.n, 4);
    EXPECT_EQ(folded.c, 8);
    EXPECT_EQ(folded.h, 6);
    EXPECT_EQ(folded.w, 5);
    // Four dims in a 3-D group: no depth.
    const tensor_spec_t four = spec({2, 8, 6, 5});
    EXPECT_EQ(local_slice_shape(&four, &deep).d, 1);
}

TEST(LocalSliceShape, FewDimsAndOnes) {
    const sec_info_t sec = slot(0, 3, 1, 4, 9);
    const tensor_spec_t scalar = spec({});
    const dim4 s0 = local_slice_dim4(&scalar, &sec);
    EXPECT_EQ(s0.n, 1);
    EXPECT_EQ(s0.c, 1);
    EXPECT_EQ(s0.h, 1);
    EXPECT_EQ(s0.w, 1);
    const tensor_spec_t three = spec({6, 5, 8});
    const dim4 s3 = local_slice_dim4(&three, &sec);
    EXPECT_EQ(s3.n, 3);
    EXPECT_EQ(s3.c, 5);
    EXPECT_EQ(s3.h, 4);
    EXPECT_EQ(s3.w, 1);
    // A w product of 1 over several extents keeps 1.
    const tensor_spec_t ones = spec({6, 5, 8, 1, 1, 1});
    EXPECT_EQ(local_slice_dim4(&ones, &sec).w, 1);
}

TEST(SecSliceShape, FromTheSliceRecord) {
    const tensor_spec_t t = spec({1, 8, 3, 6, 5});
    const sec_info_t sec = slot(1, 2, 3, 6, 5);
    const dim4 with = sec_slice_dim4(&t, &sec, true), without = sec_slice_dim4(&t, &sec, false);
    EXPECT_EQ(with.n, 6);
    EXPECT_EQ(without.n, 2);  // the record's n even where the tensor has one batch
    EXPECT_EQ(with.c, 8);
    EXPECT_EQ(with.h, 6);
    EXPECT_EQ(with.w, 5);
}

TEST(RequantIntZeroPoint, WidthByModeAndOutputType) {
    const uint32_t minus3 = 0xFFFFFFFDu;
    struct Row {
        int mode;
        int32_t code;
        int32_t want;
    };
    const Row rows[] = {
        {0, QK_DTYPE_INT8, 253},      {0, QK_DTYPE_UINT8, 253},    {1, QK_DTYPE_INT8, 253},
        {0, QK_DTYPE_INT16, 65533},   {1, QK_DTYPE_UINT16, 65533}, {0, QK_DTYPE_INT32, -3},
        {1, QK_DTYPE_INT32, -3},      {2, QK_DTYPE_INT8, 65533},   {2, QK_DTYPE_INT32, 65533},
        {2, QK_DTYPE_UINT16, 65533},  {2, QK_DTYPE_FP32, -3},      {0, QK_DTYPE_FP16, -3},
        {1, QK_DTYPE_UINT32, -3},     {3, QK_DTYPE_INT8, -3},
    };
    for (const Row &r : rows)
        EXPECT_EQ(qk::local::requant_int_output_zero_point(minus3, r.mode, r.code), r.want)
            << "mode " << r.mode << " code " << r.code;
}

}  // namespace

}  // namespace firmware_core_local_layer_api_local_common_test
