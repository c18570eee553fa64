// The shape rules of the global controllers, called directly: a table of
// cases per rule, and the refusals with their printed lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "dynamic_global_control.h"

namespace firmware_core_main_control_dynamic_shape_rules_test {

namespace {

// Source path without extension, as the expected assertion lines print it.
constexpr const char *kPath = "firmware_core/src/main_control/dynamic_global_layer_control";

// Copies n values into a vector so that one comparison covers both length and contents. A call
// that fills the array may stand in the argument for n, because it finishes before the copy
// starts.
std::vector<int32_t> first(const int32_t *v, int n) { return std::vector<int32_t>(v, v + n); }

// Fields not set here stay zero. The shape is copied without a bound check, so it must fit the
// fixed array in tensor_spec_t.
tensor_spec_t spec(const std::vector<int32_t> &shape, int32_t elem_num = 0, int32_t dtype = 0) {
    tensor_spec_t s = {};
    s.dims = (int32_t)shape.size();
    for (size_t i = 0; i < shape.size(); i++) s.shape[i] = shape[i];
    s.elem_num = elem_num;
    s.dtype = dtype;
    return s;
}

// A tensor list over the given specs.
struct list_of {
    // These vectors own the storage that list points into. Resizing them, or copying the struct,
    // would leave list with pointers to the wrong storage.
    std::vector<tensor_spec_t> in, out;
    std::vector<global_tensor_ref_t> in_refs, out_refs;
    global_tensor_info_t list{};
    list_of(std::vector<tensor_spec_t> i, int outputs) : in(std::move(i)), out(outputs) {
        in_refs.resize(in.size());
        out_refs.resize(outputs);
        list.input_num = (int32_t)in.size();
        list.in_refs = in_refs.data();
        // An empty input list gets an explicit null, since data() of an empty vector need not be
        // null.
        list.in_specs = in.empty() ? nullptr : in.data();
        list.output_num = outputs;
        list.out_refs = out_refs.data();
        list.out_specs = out.data();
    }
};

// The line number is part of the expected text, so moving an assertion in the tested source means
// updating the number passed here.
std::string fails(const std::string &func, int line, const std::string &expr,
                  const std::string &info) {
    return qk_test::assert_re(kPath, func, std::to_string(line), expr, info);
}

TEST(DynamicShapeRules, ConstantShape) {
    // Shape and dtype are expected from input 0; the second input differs in both and must not
    // affect them.
    list_of l({spec({2, 3, 4, 5}, 0, 2), spec({3}, 0)}, 1);
    constant_shape_infer(&l.list);
    EXPECT_EQ(first(l.out[0].shape, l.out[0].dims), (std::vector<int32_t>{2, 3, 4, 5}));
    EXPECT_EQ(l.out[0].dtype, 2);
    // The zero dimension makes the shape's product 0, yet the element count 7 must be carried over
    // from the spec and not recomputed. Both inputs hold 7 because unequal counts are refused.
    list_of z({spec({2, 0, 4}, 7), spec({1}, 7)}, 1);
    constant_shape_infer(&z.list);
    EXPECT_EQ(first(z.out[0].shape, z.out[0].dims), (std::vector<int32_t>{2, 0, 4}));
    EXPECT_EQ(z.out[0].elem_num, 7);
}

TEST(DynamicShapeRules, Reshape) {
    struct reshape_case {
        const char *name;
        std::vector<int32_t> in, values;
        int32_t fill;
        std::vector<int32_t> want;
    };
    // In values, 0 copies the input dimension at the current position and -1 infers the rest: {2,
    // 3, 4} with {0, -1} gives 24 / 2 = 12. -3 merges two dimensions, 2 * 3 = 6, so the following
    // 0 copies the 4. -4 splits 6 into the next two values, -1 and 2, giving 3 and 2, and the 0
    // then copies 5. Inference rounds up: 5 over 2 gives 3. For a lone -1, a nonzero fill of 9
    // wins over the volume 12.
    const reshape_case cases[] = {
        {"0 and -1", {2, 3, 4}, {0, -1}, 0, {2, 12}},
        {"-2 copies", {2, 3, 4}, {-2}, 0, {2, 3, 4}},
        {"-3 then 0", {2, 3, 4}, {-3, 0}, 0, {6, 4}},
        {"-4 split", {6, 5}, {-4, -1, 2, 0}, 0, {3, 2, 5}},
        {"ceiling", {5}, {2, -1}, 0, {2, 3}},
        {"-1 alone takes the fill", {3, 4}, {-1}, 9, {9}},
        {"-1 alone takes the volume", {3, 4}, {-1}, 0, {12}},
        {"below -4 writes 1", {3, 4}, {-7, 4}, 0, {1, 4}},
        {"a zero volume infers 0", {0, 4}, {2, -1}, 0, {2, 0}},
        {"no values", {3}, {}, 0, {}},
    };
    for (const reshape_case &c : cases) {
        int32_t out[8] = {};
        // The return value is the number of dimensions written to out, 0 for an empty request.
        const int n = reshape_helper(c.in.data(), (int)c.in.size(), c.values.data(),
                                     (int)c.values.size(), out, c.fill);
        EXPECT_EQ(first(out, n), c.want) << c.name;
    }
}

TEST(DynamicShapeRules, SqueezeAndUnsqueeze) {
    const int32_t s[4] = {1, 3, 1, 4};
    int32_t out[8];
    // Without axes, every dimension of size 1 is dropped.
    EXPECT_EQ(first(out, squeeze_shape(s, 4, nullptr, 0, out)), (std::vector<int32_t>{3, 4}));
    const int32_t minus2 = -2, one = 1, zero = 0, minus1 = -1;
    // Axis -2 counts from the end, 4 - 2 = 2, so only the second 1 goes. Axis 1 in the next check
    // has size 3 and is kept without an error.
    EXPECT_EQ(first(out, squeeze_shape(s, 4, &minus2, 1, out)), (std::vector<int32_t>{1, 3, 4}));
    EXPECT_EQ(first(out, squeeze_shape(s, 4, &one, 1, out)), (std::vector<int32_t>{1, 3, 1, 4}));
    const int32_t u[2] = {3, 4};
    EXPECT_EQ(first(out, unsqueeze_shape(u, 2, &zero, 1, out)), (std::vector<int32_t>{1, 3, 4}));
    // A negative axis counts from the source rank, not the output rank: -1 + 2 = 1 puts the new 1
    // between 3 and 4 rather than at the end.
    EXPECT_EQ(first(out, unsqueeze_shape(u, 2, &minus1, 1, out)),
              (std::vector<int32_t>{3, 1, 4}));
    EXPECT_EQ(first(out, unsqueeze_shape(u, 2, nullptr, 0, out)), (std::vector<int32_t>{3, 4}));
}

TEST(DynamicShapeRules, DepthToSpaceAndFullyConnected) {
    const int32_t in[4] = {1, 16, 2, 3}, block[2] = {2, 2};
    int32_t out[4], back[4];
    // Channels shrink by the block area, 16 / (2 * 2) = 4, while height and width grow to 2 * 2 =
    // 4 and 3 * 2 = 6. With the last flag true the next call reverses this.
    get_depth2space_output_shape(in, out, block, true, true, false);
    EXPECT_EQ(first(out, 4), (std::vector<int32_t>{1, 4, 4, 6}));
    get_depth2space_output_shape(out, back, block, true, true, true);
    EXPECT_EQ(first(back, 4), (std::vector<int32_t>{1, 16, 2, 3}));
    // The second flag false puts the channels last in the output, with the same sizes as before.
    get_depth2space_output_shape(in, out, block, true, false, false);
    EXPECT_EQ(first(out, 4), (std::vector<int32_t>{1, 4, 6, 4}));

    struct fc_case {
        std::vector<int32_t> data, weight, want;
    };
    // A flat weight of 80 elements over 8 inputs gives 80 / 8 = 10 outputs. In the last case the
    // weight's 24 rows take 3 * 8 data values, so both trailing dimensions fold into one and {2,
    // 5} remains.
    const fc_case cases[] = {
        {{2, 1, 1, 8}, {80}, {2, 1, 1, 10}},
        {{4, 8}, {8, 10}, {4, 10}},
        {{2, 3, 8}, {24, 5}, {2, 5}},
    };
    for (const fc_case &c : cases) {
        list_of l({spec(c.data), spec(c.weight)}, 1);
        fc_shape_infer(&l.list);
        EXPECT_EQ(first(l.out[0].shape, l.out[0].dims), c.want);
    }
}

// EXPECT_EXIT runs each statement in a child process, so out and the lists are unchanged here and
// can be reused.
TEST(DynamicShapeRulesDeathTest, Refusals) {
    const int32_t in2[2] = {3, 4};
    int32_t out[8];
    const int32_t zeros[3] = {0, 0, 0};
    // The first two zeros copy 3 and 4; the third finds position 2 with no input dimension left.
    EXPECT_EXIT(QK_DEATH(reshape_helper(in2, 2, zeros, 3, out, 0)), testing::ExitedWithCode(255),
                fails("reshape_helper", 779, "in_pos < input_dim",
                      "shape_val = 0 means using corresponding bottom shape. in_pos: 2 should "
                      "less than input_dim: 2"));
    // 7 % 2 leaves 1, so the split is refused. A divisor of 0 must end in the same assertion and
    // message, not in an arithmetic trap.
    const int32_t seven[1] = {7}, split[3] = {-4, -1, 2}, by_zero[3] = {-4, -1, 0};
    EXPECT_EXIT(QK_DEATH(reshape_helper(seven, 1, split, 3, out, 0)), testing::ExitedWithCode(255),
                fails("reshape_helper", 803, "in_val % shape_val1 == 0",
                      "The remainder of in_val: 7 divided by shape_val1: 2 should be 0"));
    EXPECT_EXIT(QK_DEATH(reshape_helper(seven, 1, by_zero, 3, out, 0)),
                testing::ExitedWithCode(255),
                fails("reshape_helper", 803, "in_val % shape_val1 == 0",
                      "The remainder of in_val: 7 divided by shape_val1: 0 should be 0"));
    // Nine output entries do not fit the 8 of the output shape.
    const int32_t nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EXIT(QK_DEATH(reshape_helper(in2, 2, nine, 9, out, 0)), testing::ExitedWithCode(255),
                qk_test::re_escape("ASSERT " + std::string(kPath) + ": reshape_helper: ") +
                    "[0-9]+" + qk_test::re_escape(": out_pos < 8\n"));
    // Element counts 3 and 4 differ, which breaks the rule that inputs agree.
    list_of two({spec({3}, 3), spec({4}, 4)}, 1);
    EXPECT_EXIT(QK_DEATH(constant_shape_infer(&two.list)), testing::ExitedWithCode(255),
                fails("constant_shape_infer", 712,
                      "output_spec->elem_num == input_spec[i].elem_num", "none."));
    list_of three({spec({3}), spec({3}), spec({3})}, 1);
    EXPECT_EXIT(QK_DEATH(masked_fill_shape_infer(&three.list)), testing::ExitedWithCode(255),
                fails("masked_fill_shape_infer", 2678, "(tensor_info->input_num) == (2)",
                      "tensor_info->input_num=3 vs 2=2"));
    list_of none({}, 1);
    EXPECT_EXIT(QK_DEATH(constant_shape_infer(&none.list)), testing::ExitedWithCode(255),
                qk_test::re_escape("ASSERT " + std::string(kPath) + ": constant_shape_infer: ") +
                    "[0-9]+" + qk_test::re_escape(": tensor_info->input_num >= 1\nASSERT info: "
                                                  "Input 0 must exist\n"));
    // Only the function name is matched here, not the condition or the line.
    const int32_t block0[2] = {0, 2}, d[4] = {1, 4, 2, 2};
    EXPECT_EXIT(QK_DEATH(get_depth2space_output_shape(d, out, block0, true, true, false)),
                testing::ExitedWithCode(255), "get_depth2space_output_shape");
    const int32_t axis5 = 5;
    EXPECT_EXIT(QK_DEATH(squeeze_shape(in2, 2, &axis5, 1, out)), testing::ExitedWithCode(255),
                fails("squeeze_shape", 1665, "axis >= 0 && axis < src_dims", "none."));
    // With no axes, {3, 4} passes through unchanged above, but a lone dimension of size 1 is
    // refused.
    const int32_t one_dim[1] = {1};
    EXPECT_EXIT(QK_DEATH(unsqueeze_shape(one_dim, 1, nullptr, 0, out)),
                testing::ExitedWithCode(255),
                fails("unsqueeze_shape", 1697, "src_dim_walk == src_dims", "none."));
    // A negative axis count leaves dims + n output positions: too few for
    // every source dimension, however large they are.
    EXPECT_EXIT(QK_DEATH(unsqueeze_shape(in2, 2, nullptr, -1, out)),
                testing::ExitedWithCode(255),
                fails("unsqueeze_shape", 1697, "src_dim_walk == src_dims", "none."));
    // Here 2 - 5 = -3 output positions, yet the refusal is still the one about unvisited source
    // dimensions.
    EXPECT_EXIT(QK_DEATH(unsqueeze_shape(in2, 2, nullptr, -5, out)),
                testing::ExitedWithCode(255),
                fails("unsqueeze_shape", 1697, "src_dim_walk == src_dims", "none."));
    // Without source dimensions the count would describe negative dims.
    EXPECT_EXIT(QK_DEATH(unsqueeze_shape(in2, 0, nullptr, -1, out)),
                testing::ExitedWithCode(255),
                qk_test::re_escape("ASSERT " + std::string(kPath) + ": unsqueeze_shape: ") +
                    "[0-9]+" + qk_test::re_escape(": dims + axis_num >= 0\n"));
}

}  // namespace

}  // namespace firmware_core_main_control_dynamic_shape_rules_test
