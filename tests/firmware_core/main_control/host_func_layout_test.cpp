// Processor-side layout and slicing of shape data: concat, reverse, tile,
// slice by axis, the sparse-to-dense slice conversion and the strided slice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/death_helpers.h"
#include "host_func.h"

namespace firmware_core_main_control_host_func_layout_test {

namespace {

// The path as it appears in the refusal messages, without a file extension. Every refusal pattern
// below is built from it, so it has to match the message text exactly.
constexpr const char *kPath = "firmware_core/src/main_control/host_func";

// Copies n four-byte values out of a result buffer and frees it. A result can be taken once; a
// second call on the same pointer would free it twice.
std::vector<int32_t> take(void *p, size_t n) {
    std::vector<int32_t> v(n);
    // The vector's data pointer may be null when n is 0, and memcpy needs valid pointers even for
    // a zero size.
    if (n) memcpy(v.data(), p, n * 4);
    free(p);
    return v;
}

// Consecutive values make each element tell where it came from, so an expected list also reads as
// a list of source positions.
std::vector<int32_t> iota(int n, int from = 0) {
    std::vector<int32_t> v(n);
    for (int i = 0; i < n; i++) v[i] = from + i;
    return v;
}

// Accepts any line number but fixes the path, function and expression. The expression goes through
// re_escape because brackets, bars and dots in it would otherwise act as regex operators.
std::string ours_re(const std::string &func, const std::string &expr) {
    return "^" + qk_test::re_escape("ASSERT " + std::string(kPath) + ": " + func + ": ") +
           "[0-9]+" + qk_test::re_escape(": " + expr) + "\nASSERT info: ";
}

TEST(HostFuncLayout, Concat) {
    // {2, 3} and {2, 1} along -1.
    auto a = iota(6, 1), b = std::vector<int32_t>{10, 20};
    int32_t sa[2] = {2, 3}, sb[2] = {2, 1};
    void *datas[2] = {a.data(), b.data()};
    int32_t *shapes[2] = {sa, sb};
    int32_t dims[2] = {2, 2};
    void *out = nullptr;
    int32_t os[8];
    // Axis -1 counts from the back and means axis 1 here. The extent becomes 3 + 1 = 4, and each
    // output row holds three values of a, then one of b.
    ASSERT_EQ(concat_data(datas, shapes, dims, 2, -1, &out, os), 2);
    EXPECT_EQ(os[0], 2);
    EXPECT_EQ(os[1], 4);
    EXPECT_EQ(take(out, 8), (std::vector<int32_t>{1, 2, 3, 10, 4, 5, 6, 20}));

    // An empty first input is skipped.
    int32_t se[2] = {2, 0};
    int32_t *shapes2[2] = {se, sa};
    // The empty input has a null data pointer, so reading it at all would crash. Its extent 0 adds
    // nothing: 0 + 3 = 3.
    void *datas2[2] = {nullptr, a.data()};
    ASSERT_EQ(concat_data(datas2, shapes2, dims, 2, 1, &out, os), 2);
    EXPECT_EQ(os[1], 3);
    EXPECT_EQ(take(out, 6), a);

    // Three inputs along axis 0, checked against a plain loop.
    auto c = iota(3, 100);
    int32_t sc[2] = {1, 3};
    int32_t *shapes3[3] = {sa, sc, sa};
    void *datas3[3] = {a.data(), c.data(), a.data()};
    int32_t dims3[3] = {2, 2, 2};
    ASSERT_EQ(concat_data(datas3, shapes3, dims3, 3, 0, &out, os), 2);
    EXPECT_EQ(os[0], 5);
    // Along axis 0 row-major blocks simply follow one another, so appending the vectors gives the
    // reference: 2 + 1 + 2 = 5 rows of 3, or 15 values.
    std::vector<int32_t> ref(a);
    ref.insert(ref.end(), c.begin(), c.end());
    ref.insert(ref.end(), a.begin(), a.end());
    EXPECT_EQ(take(out, 15), ref);
}

TEST(HostFuncLayout, ReverseTileSliceByAxis) {
    auto x = iota(6, 1);
    const int32_t s23[2] = {2, 3};
    void *out = nullptr;
    // Axis -1 mirrors the values inside each row, while axis 0 further down swaps whole rows. Each
    // result is taken before out is reused, or the first buffer would leak.
    reverse_data(x.data(), s23, 2, -1, &out);
    EXPECT_EQ(take(out, 6), (std::vector<int32_t>{3, 2, 1, 6, 5, 4}));
    reverse_data(x.data(), s23, 2, 0, &out);
    EXPECT_EQ(take(out, 6), (std::vector<int32_t>{4, 5, 6, 1, 2, 3}));

    const int32_t s2[1] = {2};
    const int32_t three[1] = {3}, zero[1] = {0};
    int32_t os[8];
    const int32_t v12[2] = {1, 2};
    ASSERT_EQ(tile_data(v12, s2, 1, three, &out, os), 1);
    EXPECT_EQ(os[0], 6);
    EXPECT_EQ(take(out, 6), (std::vector<int32_t>{1, 2, 1, 2, 1, 2}));
    // A stack address that no allocation can return. If out still holds it after the call, nothing
    // was stored there. It must not go to take, which would free it.
    void *sentinel = (void *)&os;
    out = sentinel;
    ASSERT_EQ(tile_data(v12, s2, 1, zero, &out, os), 1);
    EXPECT_EQ(os[0], 0);
    EXPECT_EQ(out, sentinel);
    // Two dims: {2, 3} by {2, 2}.
    const int32_t c22[2] = {2, 2};
    ASSERT_EQ(tile_data(x.data(), s23, 2, c22, &out, os), 2);
    std::vector<int32_t> ref;
    // Output row i repeats source row i % 2 and column j repeats source column j % 3. For i = 3
    // and j = 4 that is x[1 * 3 + 1], the value 5.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 6; j++) ref.push_back(x[(i % 2) * 3 + j % 3]);
    EXPECT_EQ(take(out, 24), ref);

    auto m = iota(12);
    const int32_t s34[2] = {3, 4};
    // The last three numbers before the outputs are axis 1, begin 1 and length 2, so columns 1 and
    // 2 of each four-wide row are kept.
    ASSERT_EQ(slice_data_by_axis(m.data(), s34, 2, 1, 1, 2, &out, os), 2);
    EXPECT_EQ(os[0], 3);
    EXPECT_EQ(os[1], 2);
    EXPECT_EQ(take(out, 6), (std::vector<int32_t>{1, 2, 5, 6, 9, 10}));
}

// Receives the outputs of stride_slice_dense_spec. The arrays start uninitialized, so a test may
// read just the entries the call has filled. dims starts at -1 to keep an unwritten count apart
// from a real 0.
struct Dense {
    int32_t shape[8], begin[8], end[8], strides[8], dims = -1;
    uint32_t bmask = 0, emask = 0, smask = 0;
};

// The rank comes from the shape vector, but count is passed separately so that a test can give 0
// or -1 while the entry vectors still hold an element. In the masks, bit i belongs to sparse entry
// i.
Dense dense_of(const std::vector<int32_t> &shape, const std::vector<int32_t> &b,
               const std::vector<int32_t> &e, const std::vector<int32_t> &s, int32_t count,
               uint32_t bm, uint32_t em, uint32_t ell, uint32_t na, uint32_t sh) {
    Dense d;
    stride_slice_dense_spec(shape.data(), (int32_t)shape.size(), b.data(), e.data(), s.data(),
                            count, bm, em, ell, na, sh, d.shape, &d.dims, d.begin, d.end,
                            d.strides, &d.bmask, &d.emask, &d.smask);
    return d;
}

TEST(HostFuncLayout, DenseSpec) {
    // Count 0: the full input, begin and end bits set.
    Dense d = dense_of({4, 5, 6}, {0}, {0}, {1}, 0, 0, 0, 0, 0, 0);
    // With no entries each of the three dimensions is taken whole, so bits 0 to 2 are set in both
    // masks: 1 + 2 + 4 = 7.
    ASSERT_EQ(d.dims, 3);
    EXPECT_EQ(d.bmask, 7u);
    EXPECT_EQ(d.emask, 7u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(d.shape[i], 4 + i);

    // Ellipsis first, then (1, 3, 1) on the last dimension.
    d = dense_of({4, 5, 6}, {0, 1}, {0, 3}, {1, 1}, 2, 0, 0, 1, 0, 0);
    // Ellipsis bit 0 makes entry 0 cover dimensions 0 and 1, which sets begin bits 1 + 2 = 3.
    // Entry 1 lands on dimension 2 and keeps its explicit bounds, so bit 2 stays clear.
    ASSERT_EQ(d.dims, 3);
    EXPECT_EQ(d.shape[0], 4);
    EXPECT_EQ(d.shape[1], 5);
    EXPECT_EQ(d.shape[2], 6);
    EXPECT_EQ(d.bmask, 3u);
    EXPECT_EQ(d.begin[2], 1);
    EXPECT_EQ(d.end[2], 3);

    // A new axis in front.
    d = dense_of({4, 5}, {0}, {0}, {1}, 1, 0, 0, 0, 1, 0);
    // A new-axis entry uses up no input dimension. It adds an extent of 1, and both input
    // dimensions follow whole.
    ASSERT_EQ(d.dims, 3);
    EXPECT_EQ(d.shape[0], 1);
    EXPECT_EQ(d.shape[1], 4);
    EXPECT_EQ(d.shape[2], 5);

    // A negative count: no dense dims.
    d = dense_of({4, 5}, {0}, {0}, {1}, -1, 0, 0, 0, 0, 0);
    EXPECT_EQ(d.dims, 0);
}

// One strided slice with its expected result. The size of want_shape is also the expected number
// of output dimensions, so a shrunk axis must be left out of it.
struct SliceCase {
    std::vector<int32_t> shape, begin, end, strides;
    int32_t count;
    uint32_t bm, em, shrink, na;
    std::vector<int32_t> want_shape, want;
};

TEST(HostFuncLayout, StridedSlice) {
    const auto v5 = iota(5);
    const auto m45 = iota(20);
    // Masked bounds run to the edge that fits the step: step -2 on five values starts at 4 and
    // gives 4, 2, 0. A negative begin counts from the end, so -2 on extent 5 means 3. A shrink bit
    // drops its axis: row 2 of {4, 5} comes out as {5}.
    const SliceCase cases[] = {
        {{5}, {0}, {0}, {-1}, 1, 1, 1, 0, 0, {5}, {4, 3, 2, 1, 0}},
        {{5}, {0}, {0}, {-2}, 1, 1, 1, 0, 0, {3}, {4, 2, 0}},
        {{5}, {1}, {5}, {2}, 1, 0, 0, 0, 0, {2}, {1, 3}},
        {{5}, {-2}, {0}, {1}, 1, 0, 1, 0, 0, {2}, {3, 4}},
        {{4, 5}, {2}, {3}, {1}, 1, 0, 0, 1, 0, {5}, {10, 11, 12, 13, 14}},
        // An inserted axis survives as extent 1.
        {{4, 5}, {0, 1}, {0, 3}, {1, 1}, 2, 1, 0, 0, 1, {1, 2, 5}, {5, 6, 7, 8, 9, 10, 11, 12,
                                                                      13, 14}},
        // Columns 3, 1 of every other row, counted from the end.
        {{4, 5}, {0, -2}, {0, 0}, {2, -2}, 2, 1, 3, 0, 0, {2, 2}, {3, 1, 13, 11}},
    };
    for (const SliceCase &c : cases) {
        // The rank picks the source: five values for the one-dimensional cases, the 4 by 5 matrix
        // for the others.
        const void *src = c.shape.size() == 1 ? (const void *)v5.data() : (const void *)m45.data();
        void *out = nullptr;
        int32_t os[8];
        // slice_data takes the strides before the end, whereas SliceCase lists the end first. All
        // of them are int32_t pointers, so the compiler would not notice a swap.
        const int32_t dims =
            slice_data(src, c.shape.data(), (int32_t)c.shape.size(), c.begin.data(),
                       c.strides.data(), c.end.data(), c.count, c.bm, c.em, c.shrink, c.na, 0,
                       &out, os);
        // Stops the test on a wrong rank, because the loop below indexes want_shape by dims.
        ASSERT_EQ(dims, (int32_t)c.want_shape.size());
        for (int i = 0; i < dims; i++) EXPECT_EQ(os[i], c.want_shape[i]);
        EXPECT_EQ(take(out, c.want.size()), c.want);
    }
}

TEST(HostFuncLayout, EmptyExtentSliceTakesNothing) {
    const int32_t shape[2] = {0, 3};
    // Begin -1 on an extent of 0 names no element, yet the call must not refuse it: the output is
    // empty and the null source is not read.
    const int32_t begin[1] = {-1}, end[1] = {0}, strides[1] = {1};
    void *sentinel = (void *)&shape;
    void *out = sentinel;
    int32_t os[8];
    EXPECT_EQ(slice_data(nullptr, shape, 2, begin, strides, end, 1, 0, 0, 0, 0, 0, &out, os), 2);
    EXPECT_EQ(os[0], 0);
    EXPECT_EQ(out, sentinel);
}

TEST(HostFuncLayoutDeath, Refusals) {
    void *out = nullptr;
    int32_t os[8];
    const auto v = iota(20);
    const int32_t s5[1] = {5};
    const int32_t zero[1] = {0}, one[1] = {1};
    // The zero array stands in the stride position here. This pattern pins the line number in the
    // message, while ours_re accepts any.
    EXPECT_EXIT(QK_DEATH(slice_data(v.data(), s5, 1, one, zero, s5, 1, 0, 0, 0, 0, 0, &out, os)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "slice_data", "202", "step[i] != 0", "none."));
    const int32_t b7[1] = {7}, e8[1] = {8};
    // Begin 7 lies beyond extent 5. Such a position is refused, not clamped to an empty slice.
    EXPECT_EXIT(QK_DEATH(slice_data(v.data(), s5, 1, b7, one, e8, 1, 0, 0, 0, 0, 0, &out, os)),
                testing::ExitedWithCode(255),
                ours_re("slice_data", "0 <= position && position < shape[i]"));

    // These shapes differ on axis 0 but are joined along axis 1. Extents may differ just on the
    // joined axis.
    int32_t sa[2] = {2, 3}, sb[2] = {3, 3};
    int32_t *shapes[2] = {sa, sb};
    void *datas[2] = {(void *)v.data(), (void *)v.data()};
    int32_t dims[2] = {2, 2};
    EXPECT_EXIT(QK_DEATH(concat_data(datas, shapes, dims, 2, 1, &out, os)),
                testing::ExitedWithCode(255),
                ours_re("concat_data", "shapes[k][i] == out_shape[i]"));
    EXPECT_EXIT(QK_DEATH(concat_data(datas, shapes, dims, 0, 1, &out, os)),
                testing::ExitedWithCode(255), ours_re("concat_data", "input_num >= 1"));
    // The shapes still mismatch, yet the axis message is expected, so the axis has to be checked
    // before the extents are compared.
    EXPECT_EXIT(QK_DEATH(concat_data(datas, shapes, dims, 2, 2, &out, os)),
                testing::ExitedWithCode(255),
                ours_re("concat_data", "axis >= 0 && axis < dims[0]"));

    const int32_t s4[1] = {4};
    // Begin 3 plus length 2 makes 5, one past the extent of 4.
    EXPECT_EXIT(QK_DEATH(slice_data_by_axis(v.data(), s4, 1, 0, 3, 2, &out, os)),
                testing::ExitedWithCode(255),
                ours_re("slice_data_by_axis", "begin >= 0 && begin + length <= shape[axis]"));
    EXPECT_EXIT(QK_DEATH(reverse_data(v.data(), s4, 1, 1, &out)), testing::ExitedWithCode(255),
                ours_re("reverse_data", "axis >= 0 && axis < dims"));

    // All extents are 1, so the element count is harmless and the rank of nine alone causes the
    // refusal.
    const int32_t nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EXIT(QK_DEATH(tile_data(v.data(), nine, 9, nine, &out, os)),
                testing::ExitedWithCode(255), ours_re("tile_data", "dims <= 8"));

    std::vector<int32_t> b32(32, 0);
    // One Dense serves the refusals below. Each death statement runs in a child process, so
    // nothing it writes reaches this object.
    Dense d;
    EXPECT_EXIT(QK_DEATH(stride_slice_dense_spec(s5, 1, b32.data(), b32.data(), b32.data(), 32, 0,
                                                 0, 0, 0, 0, d.shape, &d.dims, d.begin, d.end,
                                                 d.strides, &d.bmask, &d.emask, &d.smask)),
                testing::ExitedWithCode(255), ours_re("stride_slice_dense_spec", "count < 32"));
    // Two entries on a one-dim input, no ellipsis: the second names no dimension.
    EXPECT_EXIT(QK_DEATH(stride_slice_dense_spec(s5, 1, b32.data(), b32.data(), b32.data(), 2, 0,
                                                 0, 0, 0, 0, d.shape, &d.dims, d.begin, d.end,
                                                 d.strides, &d.bmask, &d.emask, &d.smask)),
                testing::ExitedWithCode(255), ours_re("stride_slice_dense_spec", "k < dims"));
    // Nine new axes make more than eight dense dims.
    EXPECT_EXIT(QK_DEATH(stride_slice_dense_spec(s5, 1, b32.data(), b32.data(), b32.data(), 9, 0,
                                                 0, 0, 0x1ff, 0, d.shape, &d.dims, d.begin, d.end,
                                                 d.strides, &d.bmask, &d.emask, &d.smask)),
                testing::ExitedWithCode(255),
                ours_re("stride_slice_dense_spec", "dense_dims <= 8"));
}

}  // namespace

}  // namespace firmware_core_main_control_host_func_layout_test
