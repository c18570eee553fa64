// The local entry adaptors of the data-movement layers on the local-kernel
// road: concat's per-input shapes, split's equal parts and its bounds,
// strided slice, tile, pad and interpolation against plain references, and
// the strided slice's buffer size against the kernel's size function.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_local_move.h"
#include "host/local_layer/dim4_index.h"
#include "host/local_layer/local_adaptor_road.h"
#include "host/local_layer/local_float_values.h"
#include "nodechip_move_local.h"

namespace host_local_layer_api_local_move_test {

namespace {

using namespace qk_adaptor_test;

constexpr local_addr_t kIn = L(0, 0x0000), kIn1 = L(0, 0x1000), kOut = L(0, 0x8000);
constexpr local_addr_t kWork = L(0, 0x10000);
// Source path that the split's assertion message must name in the refusal test at the end.
const char *const kSplitPath = "firmware_core/src/local_layer/api_split_tf_local";

// Compares an FP32 tensor with its reference in n, c, h, w order. The size check comes first
// because the loop indexes got by want's length. A failing ASSERT only leaves this helper, so the
// calling test carries on.
void expect_all(const Tensor &t, const std::vector<float> &want, const std::string &what) {
    ASSERT_EQ(t.bytes.size(), want.size() * 4) << what;
    const std::vector<float> got = t.as<float>();
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(got[i], want[i]) << what << " at " << i;
}

using MoveAdaptor = AdaptorRoad;

// Axis -1 counts from the end, so with four dimensions it means 3, the w dimension. The inputs
// have widths 4 and 2 and give 6.
TEST_F(MoveAdaptor, ConcatAlongMinusOneJoinsAlongW) {
    const dim4 a = {1, 2, 3, 4}, b = {1, 2, 3, 2}, o = {1, 2, 3, 6};
    const std::vector<float> va = eighths(count_of(a), -4.0f, 4.0f, 3);
    const std::vector<float> vb = eighths(count_of(b), -4.0f, 4.0f, 5);
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_FP32, {1, 2, 3, 4}),
                                  spec(kIn1, QK_DTYPE_FP32, {1, 2, 3, 2})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 2, 3, 6});
    // The slot's width 4 fits only the first input. The second must take its width 2 from its own
    // spec, or the join would read and write two columns too many per row.
    const sec_info_t sec = slot(1, 3, 4);
    const int32_t skip[2] = {0, 0};
    const concat_local_param_t p = {2, -1, skip};
    Case c{{fp_input(kIn, a, DT_FP32, va), fp_input(kIn1, b, DT_FP32, vb)},
           {output(kOut, o, DT_FP32)}};
    c.kernel = [&] { api_concat_local(&sec, ins, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    std::vector<float> want;
    for (int ch = 0; ch < 2; ch++)
        for (int h = 0; h < 3; h++) {
            // Each output row is built from one row of each input, 4 values and then 2, because
            // the join runs along the innermost dimension.
            for (int w = 0; w < 4; w++) want.push_back(va[at(a, 0, ch, h, w)]);
            for (int w = 0; w < 2; w++) want.push_back(vb[at(b, 0, ch, h, w)]);
        }
    expect_all(c.out(), want, "concat along w");
}

// The slot holds 2 rows: the shapes keep h 2 and take c at each input's
// full extent.
TEST_F(MoveAdaptor, ConcatAlongCPassesEachInputsChannels) {
    const dim4 a = {1, 8, 2, 4}, b = {1, 16, 2, 4}, o = {1, 24, 2, 4};
    const std::vector<float> va = eighths(count_of(a), -4.0f, 4.0f, 7);
    const std::vector<float> vb = eighths(count_of(b), -4.0f, 4.0f, 9);
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_FP32, {1, 8, 4, 4}),
                                  spec(kIn1, QK_DTYPE_FP32, {1, 16, 4, 4})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 24, 4, 4});
    const sec_info_t sec = slot(1, 2, 4);
    const int32_t skip[2] = {0, 0};
    const concat_local_param_t p = {2, 1, skip};
    Case base{{fp_input(kIn, a, DT_FP32, va), fp_input(kIn1, b, DT_FP32, vb)},
              {output(kOut, o, DT_FP32)}};
    const Case c = same_as_direct(
        base, [&] { api_concat_local(&sec, ins, &out, &p); },
        [&] {
            // The kernel takes one address, one shape and one flag per input, so the adaptor has
            // to build these arrays itself. The shapes combine the slot's 2 rows with each input's
            // own 8 or 16 channels.
            const local_addr_t addrs[2] = {kIn, kIn1};
            const int sa[4] = {1, 8, 2, 4}, sb[4] = {1, 16, 2, 4};
            const int *shapes[2] = {sa, sb};
            const int flags[2] = {0, 0};
            nodechip_concat_local_v2(addrs, kOut, shapes, 2, flags, 1, DT_FP32);
        });
    // With a single batch, joining along c is plain appending in this order: 64 values of the
    // first input, then 128 of the second. With more batches the two would alternate.
    std::vector<float> want(va);
    want.insert(want.end(), vb.begin(), vb.end());
    expect_all(c.out(), want, "concat along c");
}

// A split_num of 1 turns split_size[0] into a count of equal parts, here 3, and the adaptor works
// out the part size as 12 / 3 = 4. It writes the expanded form back, so the record is both input
// and output and must not be const.
TEST_F(MoveAdaptor, SplitIntoEqualPartsRewritesTheRecord) {
    const dim4 s = {1, 2, 3, 12}, part = {1, 2, 3, 4};
    const std::vector<float> x = eighths(count_of(s), -4.0f, 4.0f, 11);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 2, 3, 12});
    const local_addr_t outs_at[3] = {L(0, 0x2000), L(0, 0x3000), L(0, 0x4000)};
    tensor_spec_t outs[3];
    for (int i = 0; i < 3; i++) outs[i] = spec(outs_at[i], QK_DTYPE_FP32, {1, 2, 3, 4});
    const sec_info_t sec = slot(1, 3, 12);
    split_tf_local_param_t p{};
    p.axis = 3;
    p.split_size[0] = 3;
    p.split_num = 1;
    Case c{{fp_input(kIn, s, DT_FP32, x)},
           {output(outs_at[0], part, DT_FP32), output(outs_at[1], part, DT_FP32),
            output(outs_at[2], part, DT_FP32)}};
    c.kernel = [&] { api_split_tf_local(&sec, &in, outs, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    EXPECT_EQ(p.split_num, 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(p.split_size[i], 4) << i;
    // The entry after the last part keeps its initial zero, so the rewrite stops at the number of
    // parts.
    EXPECT_EQ(p.split_size[3], 0);
    for (int k = 0; k < 3; k++) {
        std::vector<float> want;
        for_each_index(part, [&](int n, int ch, int h, int w) {
            // Part k starts at column 4 * k, so column 3 of part 2 is input column 11, the last
            // one.
            want.push_back(x[at(s, n, ch, h, 4 * k + w)]);
        });
        expect_all(c.out(k), want, "part " + std::to_string(k));
    }
}

// Rows start at 1 with stride 2 and end before 5, giving rows 1 and 3. Columns start at 0 with
// stride 3 and end before 6, giving 0 and 3. Hence the 2 x 2 output for each channel.
TEST_F(MoveAdaptor, StridedSliceAndItsBufferSize) {
    const dim4 s = {2, 3, 5, 6}, o = {2, 3, 2, 2};
    const std::vector<float> x = eighths(count_of(s), -4.0f, 4.0f, 13);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {2, 3, 5, 6});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {2, 3, 2, 2});
    const sec_info_t sec = slot(2, 5, 6);
    strideslice_local_param_t p{};
    const int begin[4] = {0, 0, 1, 0}, end[4] = {2, 3, 5, 6}, stride[4] = {1, 1, 2, 3};
    for (int i = 0; i < 4; i++) {
        p.begin_index[i] = begin[i];
        p.end_index[i] = end[i];
        p.strides[i] = stride[i];
    }
    p.buffer_addr = kWork;
    Case c{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, o, DT_FP32)}};
    c.kernel = [&] { api_strideslice_local(&sec, &in, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    std::vector<float> want;
    for_each_index(o, [&](int n, int ch, int h, int w) {
        want.push_back(x[at(s, n, ch, 1 + 2 * h, 3 * w)]);
    });
    expect_all(c.out(), want, "strided slice");
    // The size entry against the kernel's size function, with a c begin on
    // and off the lane boundary.
    const int shape[4] = {2, 3, 5, 6};
    for (int c_begin : {0, 1}) {
        // The record from the run above is reused with only the c begin changed, so the other
        // bounds and strides still match the arrays given to the size function.
        p.begin_index[1] = c_begin;
        // The same begin indices as in the record, with c_begin in the c place, for the direct
        // call.
        int b2[4] = {0, c_begin, 1, 0};
        EXPECT_EQ(api_strideslice_local_bfsz(&sec, &in, &out, &p),
                  nodechip_stride_slice_local_buffer_size(shape, 4, 0, 0, b2, end, stride,
                                                          DT_FP32))
            << c_begin;
    }
}

// The repeat counts 2 and 2 turn one row of 3 columns into 2 rows of 6. Column 4 reads input
// column 4 % 3 = 1, so the whole row is repeated rather than each value doubled.
TEST_F(MoveAdaptor, TileRepeatsWholeBlocks) {
    const dim4 s = {1, 2, 1, 3}, o = {1, 2, 2, 6};
    const std::vector<float> x = eighths(count_of(s), -4.0f, 4.0f, 17);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 2, 1, 3});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 2, 2, 6});
    const sec_info_t sec = slot(1, 1, 3);
    const tile_local_param_t p = {{1, 1, 2, 2, 0, 0, 0, 0}, 0};
    Case c{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, o, DT_FP32)}};
    c.kernel = [&] { api_tile_local(&sec, &in, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    std::vector<float> want;
    for_each_index(o, [&](int n, int ch, int h, int w) {
        want.push_back(x[at(s, n, ch, h % 1, w % 3)]);
    });
    expect_all(c.out(), want, "tile");
}

// The record holds a before and after pair for each dimension: rows 1 + 3 + 1 = 5 and columns 2 +
// 4 + 0 = 6. The uneven column pair shows whether before and after are swapped.
TEST_F(MoveAdaptor, PadWithAConstant) {
    const dim4 s = {1, 2, 3, 4}, o = {1, 2, 5, 6};
    const std::vector<float> x = eighths(count_of(s), -4.0f, 4.0f, 19);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 2, 3, 4});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {1, 2, 5, 6});
    const sec_info_t sec = slot(1, 3, 4);
    const pad_local_param_t p = {{{0, 0}, {0, 0}, {1, 1}, {2, 0}}, 0, 1.5f};
    Case c{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, o, DT_FP32)}};
    c.kernel = [&] { api_pad_local(&sec, &in, &out, &p); };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    std::vector<float> want;
    for_each_index(o, [&](int n, int ch, int h, int w) {
        // Columns need no upper bound because nothing is padded after them: the last, 5, is input
        // column 3. Output row 1, column 2 is input row 0, column 0.
        const bool inside = h >= 1 && h < 4 && w >= 2;
        want.push_back(inside ? x[at(s, n, ch, h - 1, w - 2)] : 1.5f);
    });
    expect_all(c.out(), want, "pad");
}

// 2 batches of a (4, 3, 10, 10) tensor to (4, 3, 20, 20): the whole height
// and width, whatever the slice record says of them.
TEST_F(MoveAdaptor, InterpolationTakesTheWholeHeightAndWidth) {
    const dim4 s = {2, 3, 10, 10}, o = {2, 3, 20, 20};
    const std::vector<float> x = eighths(count_of(s), -4.0f, 4.0f, 23);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {4, 3, 10, 10});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {4, 3, 20, 20});
    // The slot says 5 rows and 4 columns although 10 and 10 are in memory. Only its batch count of
    // 2 may be used, and a kernel call built from the other two would differ from the direct one.
    const sec_info_t sec = slot(2, 5, 4);
    const interp_local_param_t p = {0, 0, 0, 0, {0, 0}, 5};
    Case base{{fp_input(kIn, s, DT_FP32, x)}, {output(kOut, o, DT_FP32)}};
    const Case c = same_as_direct(
        base, [&] { api_interp_local(&sec, &in, &out, &p); },
        [&] { nodechip_interp_local(kIn, kOut, 2, 3, 10, 10, 20, 20, 0, 0, 0, 0, 5, DT_FP32); });
    std::vector<float> want;
    for_each_index(o, [&](int n, int ch, int h, int w) {
        // Doubling both sides repeats each input value in a 2 x 2 block: output rows 18 and 19
        // both read input row 9.
        want.push_back(x[at(s, n, ch, h / 2, w / 2)]);
    });
    expect_all(c.out(), want, "interp");
}

using MoveAdaptorDeathTest = AdaptorRoad;

// The record holds 50 sizes: a count past them, and equal parts past them
// or of none, are refused before the record is touched.
TEST_F(MoveAdaptorDeathTest, SplitCountsOutsideTheRecordAreRefused) {
    // One refused record, with the condition and the values its assertion message must contain.
    struct Row {
        int num, size0;
        const char *expr, *info;
    };
    // The first row exceeds the number of explicit sizes. The other two have split_num 1, so size0
    // is the number of equal parts: 51 parts would not fit the record, and 0 parts would make the
    // part size a division by zero.
    const Row rows[] = {
        {51, 1, "0 < split_num && split_num <= 50", "split_num=51"},
        {1, 51, "0 < split_size[0] && split_size[0] <= 50", "split_size[0]=51"},
        {1, 0, "0 < split_size[0] && split_size[0] <= 50", "split_size[0]=0"},
    };
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 2, 3, 12});
    tensor_spec_t outs[1] = {spec(kOut, QK_DTYPE_FP32, {1, 2, 3, 12})};
    const sec_info_t sec = slot(1, 3, 12);
    for (const Row &r : rows) {
        split_tf_local_param_t p{};
        p.axis = 3;
        p.split_num = r.num;
        p.split_size[0] = r.size0;
        // An empty case is enough, and so is a single output spec above, because the refusal must
        // come before any tensor is used.
        Case c;
        c.kernel = [&] { api_split_tf_local(&sec, &in, outs, &p); };
        // Each row dies in its own child process, so the loop goes on to the next one.
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(255),
                    qk_test::assert_re(kSplitPath, "api_split_tf_local", "[0-9]+", r.expr, r.info)
                        .substr(1))
            << r.info;
    }
}

}  // namespace

}  // namespace host_local_layer_api_local_move_test
