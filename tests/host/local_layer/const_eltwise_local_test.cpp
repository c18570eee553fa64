// The constant-binary and eltwise local kernels on the local-kernel road:
// inversed forms, constant conversion, the integer kernels' pre-scaling,
// result types and casts, the eltwise folds over aligned and strided inputs,
// input counts of 1 and 0, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/local_layer/local_kernel_road.h"
#include "nodechip_binary.h"
#include "qet9k/cmodel/conv_test_util.h"

namespace host_local_layer_const_eltwise_local_test {

namespace {

using namespace qk_local_test;
using conv_test::f16_of;
using conv_test::f16_to;
using conv_test::fbits;

// The result lies 0x4000 bytes above the input and the work buffer another 0x4000 above that, far
// more than the few hundred bytes that these tensors take in a lane.
constexpr local_addr_t kA = L(0, 0x0000), kR = L(0, 0x4000), kWork = L(0, 0x8000);
// The eltwise kernels take an array of input addresses. The first one equals kA, which does no
// harm as no test uses both.
constexpr local_addr_t kIn[3] = {L(0, 0x0000), L(0, 0x1000), L(0, 0x2000)};
constexpr uint32_t kWorkEnd = 0x10000;
constexpr dim4 kShape = {2, 3, 4, 5};
// Checks inside the shared primitives report this path instead of the path of the kernel under
// test.
const char *const kZelk = "qet9k/firmware_base/src/kernel/zelk";

// The values run through 17 equally spaced steps, and a seed that is no multiple of 17 reaches all
// of them. With seed 7, scale 0.5 and offset 0.25 they go from 0.25 to 8.25 and start with 1.75.
std::vector<float> values(int count, int seed, float scale, float offset) {
    std::vector<float> v(count);
    for (int i = 0; i < count; i++) v[i] = scale * (float)((i * seed + 3) % 17) + offset;
    return v;
}
Tensor f32_input(local_addr_t addr, dim4 shape, const std::vector<float> &v, bool compact = false) {
    return input(addr, shape, DT_FP32, v, compact);
}
// Converts to 16-bit patterns first, because the tensor stores raw elements. Callers can thus
// describe FP16 data with ordinary floats.
Tensor f16_input(local_addr_t addr, dim4 shape, const std::vector<float> &v, bool compact = false) {
    std::vector<uint16_t> h(v.size());
    for (size_t i = 0; i < v.size(); i++) h[i] = f16_of(v[i]);
    return input(addr, shape, DT_FP16, h, compact);
}
float f16_at(const Tensor &t, size_t i) { return f16_to(t.as<uint16_t>()[i]); }

// ---- float constant kernel --------------------------------------------------------------

using ConstFp = LocalRoad;

// With the inversed flag set the constant is the left operand: C - a and C / a. The difference is
// checked in all three types, the quotient in FP32 only, since the other two are refused.
TEST_F(ConstFp, InversedSubtractionAndDivision) {
    const std::vector<float> av = values(120, 7, 0.5f, 0.25f);  // no zero
    // Constant - tensor in each type.
    for (data_type_t dt : {DT_FP32, DT_FP16, DT_BFP16}) {
        // For BF16 this first builds an FP16 tensor as a placeholder, which the branch below
        // replaces before the run.
        Case c{{dt == DT_FP32 ? f32_input(kA, kShape, av) : f16_input(kA, kShape, av)},
               {output(kR, kShape, dt)}};
        if (dt == DT_BFP16) {
            std::vector<uint16_t> b(av.size());
            // bf_round yields the 16-bit pattern, which goes into the tensor directly.
            for (size_t i = 0; i < av.size(); i++) b[i] = conv_test::bf_round(av[i]);
            c.inputs[0] = input(kA, kShape, DT_BFP16, b);
        }
        // The first 1 sets inversed, the second is the code of the subtraction. The constant is
        // passed as a float in each type, so the kernel has to convert it.
        c.kernel = [=] { nodechip_const_binary_fp_local(kA, kR, &kShape, 1, 1, dt, 10.0f, 0, 0); };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        for (int i = 0; i < 120; i++) {
            float got;
            if (dt == DT_FP32) got = c.out().as<float>()[i];
            else if (dt == DT_FP16) got = f16_at(c.out(), i);
            else got = conv_test::bf_to(c.out().as<uint16_t>()[i]);
            // The results are multiples of 0.25 from 1.75 to 9.75. They need at most six
            // significant bits, which even BF16 holds, so no tolerance is needed; the first one is
            // 10 - 1.75 = 8.25.
            ASSERT_EQ(got, 10.0f - av[i]) << i;  // exact in every type for these values
        }
    }
    // Constant / tensor in FP32: within a few units in the last place.
    Case c{{f32_input(kA, kShape, av)}, {output(kR, kShape, DT_FP32)}};
    // Code 3 is the division.
    c.kernel = [] { nodechip_const_binary_fp_local(kA, kR, &kShape, 1, 3, DT_FP32, 3.0f, 0, 0); };
    ASSERT_TRUE(run(c));
    for (int i = 0; i < 120; i++)
        EXPECT_NEAR(c.out().as<float>()[i], 3.0f / av[i], 3.0f / av[i] * 4e-7f) << i;
}

TEST_F(ConstFp, EveryCodeInFp32) {
    // Whole numbers from -8 to 8. The constant 1 used below is one of them, so the equal and
    // unequal outcomes of the comparisons both occur.
    const std::vector<float> av = values(120, 5, 1.0f, -8.0f);
    struct fp_case {
        int code, inversed;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        float (*ref)(float a, float c);
    };
    const fp_case cases[] = {
        {BINARY_ADD, 0, [](float a, float c) { return a + c; }},
        {BINARY_SUB, 0, [](float a, float c) { return a - c; }},
        {BINARY_MUL, 0, [](float a, float c) { return a * c; }},
        {BINARY_MAX, 0, [](float a, float c) { return a > c ? a : c; }},
        {BINARY_MIN, 0, [](float a, float c) { return a < c ? a : c; }},
        {BINARY_GT, 0, [](float a, float c) { return a > c ? 1.0f : 0.0f; }},
        {BINARY_GE, 0, [](float a, float c) { return a >= c ? 1.0f : 0.0f; }},
        {BINARY_LT, 0, [](float a, float c) { return a < c ? 1.0f : 0.0f; }},
        {BINARY_LE, 0, [](float a, float c) { return a <= c ? 1.0f : 0.0f; }},
        {BINARY_EQ, 0, [](float a, float c) { return a == c ? 1.0f : 0.0f; }},
        {BINARY_NE, 0, [](float a, float c) { return a != c ? 1.0f : 0.0f; }},
    };
    for (const fp_case &k : cases) {
        for (int relu : {0, 1}) {
            Case c{{f32_input(kA, kShape, av)}, {output(kR, kShape, DT_FP32)}};
            c.kernel = [&] {
                // The limit 2.5 is passed in the runs without relu too, where it must have no
                // effect: 8 + 1 stays 9 without relu and becomes 2.5 with it.
                nodechip_const_binary_fp_local(kA, kR, &kShape, k.inversed, k.code, DT_FP32, 1.0f,
                                               2.5f, relu);
            };
            ASSERT_TRUE(run(c));
            for (int i = 0; i < 120; i++) {
                float want = k.ref(av[i], 1.0f);
                if (relu) want = std::min(std::max(want, 0.0f), 2.5f);
                // A bit comparison also checks the sign of a zero, which an ordinary float
                // comparison would let pass.
                ASSERT_EQ(fbits(c.out().as<float>()[i]), fbits(want))
                    << "code " << k.code << " relu " << relu << " at " << i;
            }
        }
    }
}

// Unlike the broadcast kernel, which issues nothing for an unknown code, this one goes on to the
// relu step when checks are off.
TEST_F(ConstFp, UnknownCodeWithChecksOffRunsOnlyTheRelu) {
    Case c{{f32_input(kA, kShape, values(120, 5, 1.0f, -8.0f))}, {output(kR, kShape, DT_FP32)}};
    c.record = true;
    // Code 7 is not supported. The limit 0 means no upper bound, so the relu consists of a maximum
    // alone.
    c.kernel = [] { nodechip_const_binary_fp_local(kA, kR, &kShape, 0, 7, DT_FP32, 1.0f, 0, 1); };
    forbid_atomic_cmodel_assert();
    ASSERT_TRUE(run(c));
    ASSERT_EQ(c.cmds.size(), 1u);
    EXPECT_EQ(c.cmds[0].f(BD_EU_TYPE), (uint64_t)AR_MAX);
    // The maximum reads the output address, not the input: relu works on the result in place.
    EXPECT_EQ(c.cmds[0].f(AR_A_ADDR), kR);
}

using ConstFpDeathTest = LocalRoad;

TEST_F(ConstFpDeathTest, Refusals) {
    const std::string path = "firmware_core/src/local_layer/nodechip_const_binary_local";
    struct refusal {
        int code, inversed;
        data_type_t dt;
        // The rows fail in different sources, so each carries its complete pattern. Refusals in
        // the primitives accept any line number, those in the kernel name one.
        std::string re;
    };
    // A comparison has no inversed form, and code 9 is unknown. Dividing a constant by a tensor
    // passes this kernel's own checks and is refused by the primitive unless the type is FP32.
    const refusal cases[] = {
        {BINARY_GT, 1, DT_FP32,
         qk_test::request_re(path, "nodechip_const_binary_fp_local", "28", "inversed == 0")},
        {9, 0, DT_FP32,
         qk_test::request_re(path, "nodechip_const_binary_fp_local", "62",
                             "0 && \"not supported binary type\"")},
        {BINARY_DIV, 1, DT_FP16,
         qk_test::request_re(kZelk, "tpu_bdc_fp_C_div", "[0-9]+", "dtype == DT_FP32")},
        {BINARY_DIV, 1, DT_BFP16,
         qk_test::request_re(kZelk, "tpu_bdc_fp_C_div", "[0-9]+", "dtype == DT_FP32")},
    };
    for (const refusal &r : cases) {
        Case c;
        c.kernel = [&] { nodechip_const_binary_fp_local(kA, kR, &kShape, r.inversed, r.code, r.dt,
                                                        2.0f, 0, 0); };
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233), r.re.substr(1)) << r.code;
    }
}

// ---- integer constant kernel ------------------------------------------------------------

using ConstInt = LocalRoad;

TEST_F(ConstInt, ResultsOfTheArithmeticCodes) {
    std::vector<int8_t> av(120);
    // The step 37 is odd, so the 120 values are all different and spread over the whole DT_INT8
    // range, starting with -123.
    for (int i = 0; i < 120; i++) av[i] = (int8_t)((i * 37 + 5) % 256 - 128);
    struct int_case {
        const char *name;
        int code, inversed, scale, rshift, C, relu, limit;
        data_type_t r_dt;
        // Bounds of the result type, written out so that the reference can saturate without a look
        // at r_dt.
        int64_t lo, hi;
    };
    // The rows vary scale, shift, operand order and result type. The uint8 row turns negative
    // differences into 0, and the int16 row gives sums beyond 8 bits, such as -123 * -2 + 100 =
    // 346.
    const int_case cases[] = {
        {"add, shift 1", BINARY_ADD, 0, 1, 1, 7, 0, 0, DT_INT8, -128, 127},
        {"C - a", BINARY_SUB, 1, 1, 0, 5, 0, 0, DT_INT8, -128, 127},
        {"a - C into uint8", BINARY_SUB, 0, 1, 0, 5, 0, 0, DT_UINT8, 0, 255},
        {"mul by 3 x 2, shift 2, relu, limit 50", BINARY_MUL, 0, 3, 2, 2, 1, 50, DT_INT8, -128,
         127},
        {"add into int16, scale -2", BINARY_ADD, 0, -2, 0, 100, 0, 0, DT_INT16, -32768, 32767},
    };
    for (const int_case &k : cases) {
        Case c{{input(kA, kShape, DT_INT8, av)}, {output(kR, kShape, k.r_dt)}};
        c.work = {{kWork, kWorkEnd}};
        c.kernel = [&] {
            // The shift comes before the scale in this call, while the table lists the scale
            // first.
            nodechip_const_binary_fix8b_local(kA, kR, kWork, &kShape, k.rshift, k.scale, k.C,
                                              k.inversed, k.code, DT_INT8, DT_INT8, k.r_dt,
                                              k.relu, k.limit);
        };
        ASSERT_TRUE(run(c)) << k.name;
        EXPECT_EQ(c.changed_outside, 0u) << k.name << ": " << c.first_changed;
        for (int i = 0; i < 120; i++) {
            // The multiplier is applied to the tensor alone and saturates to 16 bits before the
            // operation. A scale of 1 leaves the input as it is.
            const int64_t a = k.scale == 1 ? av[i] : sat((int64_t)av[i] * k.scale, -32768, 32767);
            int64_t r = k.code == BINARY_ADD ? a + k.C
                        : k.code == BINARY_MUL ? a * k.C
                        : k.inversed           ? k.C - a
                                               : a - k.C;
            // The shift applies to the finished result, including the constant's part, unlike the
            // per-operand shifts of a broadcast sum. For 25 in the product row: 25 * 3 = 75, times
            // 2 is 150, and a quarter of that, 37.5, rounds to 38.
            r = sat(half_up(r, k.rshift), k.lo, k.hi);
            // The limit is applied without asking whether it is positive, which works because the
            // one relu row sets 50. There an input of 62 gives 93 and is cut to 50. A relu row
            // with limit 0 would need a condition here.
            if (k.relu) r = std::min<int64_t>(std::max<int64_t>(r, 0), k.limit);
            // Each type has to be read with its own width and sign; reading 200 as a signed byte
            // would turn it into -56.
            const int64_t got = k.r_dt == DT_INT16   ? c.out().as<int16_t>()[i]
                                : k.r_dt == DT_UINT8 ? c.out().as<uint8_t>()[i]
                                                     : c.out().as<int8_t>()[i];
            ASSERT_EQ(got, r) << k.name << " at " << i << ": " << (int)av[i];
        }
    }
}

TEST_F(ConstInt, PrescalingMaximumThroughTheBufferAndUint32Constants) {
    auto recorded = [&](data_type_t a_dt, data_type_t c_dt, data_type_t r_dt, int scale, int code,
                        int C) {
        // output() serves here to make a tensor of any type without listing values, and the next
        // line fills it. No output is declared, because this test looks only at the commands.
        Case c{{output(kA, kShape, a_dt)}, {}};
        // The same byte is used for each element type, so a DT_UINT32 element holds 0x03030303;
        // the values do not matter here.
        c.inputs[0].bytes.assign(c.inputs[0].size(), 3);
        c.record = true;
        c.work = {{kWork, kWorkEnd}};
        c.kernel = [=] {
            nodechip_const_binary_fix8b_local(kA, kR, kWork, &kShape, 0, scale, C, 0, code, a_dt,
                                              c_dt, r_dt, 0, 0);
        };
        // EXPECT and not ASSERT, because this lambda returns a value. The size checks after each
        // call stop the test before a missing command is accessed.
        EXPECT_TRUE(run(c));
        return c.cmds;
    };
    // A multiplier of 3 on DT_UINT8: a DT_UINT16 copy in the work buffer.
    std::vector<Cmd> pre = recorded(DT_UINT8, DT_UINT8, DT_UINT8, 3, BINARY_ADD, 1);
    ASSERT_EQ(pre.size(), 2u);  // pre-multiply, add straight into the output
    EXPECT_EQ(pre[0].f(AR_R_ADDR), kWork);
    // 255 * 3 = 765 does not fit in 8 bits, hence the 16-bit copy. The precision field is compared
    // with the type code shifted right by one, as in the other precision checks.
    EXPECT_EQ(pre[0].f(AR_R_PREC), (uint64_t)(DT_UINT16 >> 1));
    // With a constant operand, the B address field carries the value itself, here the multiplier.
    EXPECT_EQ(pre[0].f(AR_B_ADDR), 3u);
    EXPECT_EQ(pre[1].f(AR_A_ADDR), kWork);
    // Maximum of DT_INT8 into DT_INT16: in the input type into the buffer, cast.
    std::vector<Cmd> mx = recorded(DT_INT8, DT_INT8, DT_INT16, 1, BINARY_MAX, -4);
    ASSERT_EQ(mx.size(), 2u);
    // The maximum is taken in the 8-bit type, so its result cannot go straight to the 16-bit
    // output; it waits in the work buffer for the conversion that writes kR.
    EXPECT_EQ(mx[0].f(BD_EU_TYPE), (uint64_t)AR_MAX);
    EXPECT_EQ(mx[0].f(AR_R_ADDR), kWork);
    EXPECT_EQ(mx[0].f(AR_R_PREC), (uint64_t)(DT_INT8 >> 1));
    EXPECT_EQ(mx[1].f(BD_EU_TYPE), (uint64_t)AR_DATA_CONVERT);
    EXPECT_EQ(mx[1].f(AR_R_ADDR), kR);
    // A DT_UINT32 constant reaches the operation as its 32 bits; an 8-bit
    // one is converted (300 saturates to 127).
    std::vector<Cmd> u32 =
        recorded(DT_UINT32, DT_UINT32, DT_UINT32, 1, BINARY_ADD, (int)0x89abcdefu);
    // With a scale of 1 and equal types nothing has to be scaled or cast, so the addition is the
    // only command.
    ASSERT_EQ(u32.size(), 1u);
    EXPECT_EQ(u32[0].f(AR_B_ADDR), 0x89abcdefu);
    std::vector<Cmd> i8 = recorded(DT_INT8, DT_INT8, DT_INT8, 1, BINARY_ADD, 300);
    ASSERT_EQ(i8.size(), 1u);
    // Only the low byte matters to an 8-bit operation. Cutting 300 down to its low byte would give
    // 44, so 127 proves that the constant was saturated.
    EXPECT_EQ(i8[0].f(AR_B_ADDR) & 0xff, 127u);
}

using ConstIntDeathTest = LocalRoad;

TEST_F(ConstIntDeathTest, Refusals) {
    const std::string path = "firmware_core/src/local_layer/nodechip_const_binary_fix8b_local";
    struct refusal {
        int code, inversed;
        const char *line, *expr;
    };
    // An inversed comparison and the division are both refused, the latter even without inversion:
    // the integer kernel has no division. The line strings follow the kernel source and must be
    // updated with it.
    const refusal cases[] = {{BINARY_EQ, 1, "82", "inversed == 0"},
                             {BINARY_DIV, 0, "124", "0 && \"not supported binary type\""}};
    for (const refusal &r : cases) {
        Case c;
        c.kernel = [&] {
            nodechip_const_binary_fix8b_local(kA, kR, kWork, &kShape, 0, 1, 1, r.inversed, r.code,
                                              DT_INT8, DT_INT8, DT_INT8, 0, 0);
        };
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(path, "nodechip_const_binary_fix8b_local", r.line, r.expr)
                        .substr(1));
    }
}

// ---- float eltwise ----------------------------------------------------------------------

using EltwiseFp = LocalRoad;

// Three inputs of (2, 3, 4, 5): aligned, or compact rows of 7 of which the
// kernel reads 5 (c stride 28, h stride 7).
TEST_F(EltwiseFp, ProductSumAndMaximumOfThreeInputs) {
    // Two more than the five elements read per row, so a kernel that ignored the strides would
    // pick up the wrong elements from the second row on.
    const int W = 7;
    for (data_type_t dt : {DT_FP32, DT_FP16}) {
        for (bool strided : {false, true}) {
            const dim4 in_shape = strided ? dim4{2, 3, 4, W} : kShape;
            const int in_w = in_shape.w, count = 2 * 3 * 4 * in_w;
            std::vector<std::vector<float>> v(3);
            // The inputs cover -8 to 8, -7 to 9 and -6 to 10. Products stay within 8 * 9 * 10 =
            // 720, below the 2048 up to which FP16 holds each whole number, so the results can be
            // compared exactly.
            for (int k = 0; k < 3; k++) v[k] = values(count, 3 + 2 * k, 1.0f, -8.0f + k);
            const scalar_t coeff[3] = {{.f32 = 2.0f}, {.f32 = -1.0f}, {.f32 = 3.0f}};
            scalar_t c16[3];
            // For FP16 the kernel expects the coefficient's 16-bit pattern in the low half of the
            // scalar, not a 32-bit float.
            for (int k = 0; k < 3; k++) c16[k].u32 = f16_of(coeff[k].f32);
            // Three c strides, one per input, then three h strides, in elements: 28, 28, 28, 7, 7,
            // 7. The array is passed in the aligned runs too, where the flag after it is 0 and the
            // kernel must go by the aligned layout.
            const int strides[6] = {4 * W, 4 * W, 4 * W, W, W, W};
            for (int code : {ELTWISE_PRODUCT, ELTWISE_SUM, ELTWISE_MAX}) {
                Case c;
                for (int k = 0; k < 3; k++)
                    c.inputs.push_back(dt == DT_FP32 ? f32_input(kIn[k], in_shape, v[k], strided)
                                                     : f16_input(kIn[k], in_shape, v[k], strided));
                c.outputs = {output(kR, kShape, dt)};
                c.work = {{kWork, kWorkEnd}};
                c.kernel = [&] {
                    nodechip_eltwise_local(kIn, kR, kWork, 3, 2, 3, 4, 5, code,
                                           dt == DT_FP32 ? coeff : c16, strides, strided, 0, dt);
                };
                ASSERT_TRUE(run(c));
                EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
                for (int i = 0; i < 120; i++) {
                    // Turns an output index into an input index. Element 7 is w 2 in row 1 and
                    // reads input 9 when rows are 7 long, input 7 when they are 5.
                    const int w = i % 5, rest = i / 5, at = rest * in_w + w;
                    const float x = v[0][at], y = v[1][at], z = v[2][at];
                    // Coefficients enter the sum only; product and maximum have to ignore them.
                    // The first elements are -5, -4 and -3, which gives the product -60, the sum
                    // -10 + 4 - 9 = -15 and the maximum -3.
                    const float want = code == ELTWISE_PRODUCT ? x * y * z
                                       : code == ELTWISE_SUM   ? 2 * x - y + 3 * z
                                                               : std::max(std::max(x, y), z);
                    const float got = dt == DT_FP32 ? c.out().as<float>()[i] : f16_at(c.out(), i);
                    ASSERT_EQ(got, want) << "code " << code << (strided ? " strided" : "")
                                         << (dt == DT_FP16 ? " fp16" : "") << " at " << i;
                }
            }
        }
    }
}

TEST_F(EltwiseFp, OneInputIsCopiedAndNoInputIssuesNothing) {
    const std::vector<float> v = values(120, 3, 1.0f, -8.0f);
    // With a single input there is nothing to fold, so these two codes copy it. They need neither
    // coefficients nor strides, and both pointers may be null here.
    for (int code : {ELTWISE_PRODUCT, ELTWISE_MAX}) {
        for (int relu : {0, 1}) {
            Case c{{f32_input(kIn[0], kShape, v)}, {output(kR, kShape, DT_FP32)}};
            c.kernel = [&] {
                nodechip_eltwise_local(kIn, kR, kWork, 1, 2, 3, 4, 5, code, nullptr, nullptr, 0,
                                       relu, DT_FP32);
            };
            ASSERT_TRUE(run(c));
            // One command for the copy, and a second one for relu.
            EXPECT_EQ(c.bd_commands, relu ? 2u : 1u);
            for (int i = 0; i < 120; i++)
                ASSERT_EQ(c.out().as<float>()[i], relu ? std::max(v[i], 0.0f) : v[i]) << i;
        }
    }
    // Four calls share one case, so the zero count at the end covers them all: no inputs and an
    // empty axis, for the float and for the integer kernel. Relu is on in each of them and must be
    // skipped too.
    Case c{{}, {output(kR, kShape, DT_FP32)}};
    c.kernel = [] {
        // With an input count of 0 the address array may be null, so the kernel must not read it
        // before it has looked at the count.
        nodechip_eltwise_local(nullptr, kR, kWork, 0, 2, 3, 4, 5, ELTWISE_SUM, nullptr, nullptr, 0,
                               1, DT_FP32);
        nodechip_eltwise_local(kIn, kR, kWork, 3, 2, 0, 4, 5, ELTWISE_SUM, nullptr, nullptr, 0, 1,
                               DT_FP32);
        // The integer kernel takes its input count near the end, after the sign array; here it is
        // 0, in the next call 2 with h 0.
        nodechip_eltwise_fix8b_local(nullptr, kR, kWork, 2, 3, 4, 5, nullptr, 0, ELTWISE_SUM,
                                     nullptr, nullptr, nullptr, 0, 1, RM_HALF_UP);
        nodechip_eltwise_fix8b_local(kIn, kR, kWork, 2, 3, 0, 5, nullptr, 0, ELTWISE_SUM, nullptr,
                                     nullptr, nullptr, 2, 1, RM_HALF_UP);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 0u);
    EXPECT_EQ(c.changed_outside, 0u);
}

using EltwiseDeathTest = LocalRoad;

// The float kernel refuses code 3 even for a single input, where no fold would take place. The
// integer kernel refuses the maximum, which the float kernel supports.
TEST_F(EltwiseDeathTest, UnsupportedCodes) {
    Case c;
    c.kernel = [] {
        nodechip_eltwise_local(kIn, kR, kWork, 1, 2, 3, 4, 5, 3, nullptr, nullptr, 0, 0, DT_FP32);
    };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/local_layer/nodechip_eltwise_local",
                                    "nodechip_eltwise_local", "[0-9]+", "0")
                    .substr(1));
    Case d;
    d.kernel = [] {
        nodechip_eltwise_fix8b_local(kIn, kR, kWork, 2, 3, 4, 5, nullptr, 0, ELTWISE_MAX, nullptr,
                                     nullptr, nullptr, 2, 0, RM_HALF_UP);
    };
    EXPECT_EXIT(QK_DEATH(run(d)), testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/local_layer/nodechip_eltwise_fix8b_local",
                                    "nodechip_eltwise_fix8b_local", "[0-9]+", "0")
                    .substr(1));
}

// ---- integer eltwise --------------------------------------------------------------------

using EltwiseInt = LocalRoad;

TEST_F(EltwiseInt, UnsignedSumWithReluSaturatesWithoutAMaximumStep) {
    // 200 + 100 = 300 exceeds 8 bits and must saturate to 255, not wrap to 44. Element 1 is set to
    // 20 + 30 = 50 to show that sums in range come through unchanged.
    std::vector<uint8_t> a(120, 200), b(120, 100);
    a[1] = 20, b[1] = 30;
    Case c{{input(kIn[0], kShape, DT_UINT8, a), input(kIn[1], kShape, DT_UINT8, b)},
           {output(kR, kShape, DT_UINT8)}};
    c.work = {{kWork, kWorkEnd}};
    c.record = true;
    // One entry per input; a sign of 0 marks it as unsigned.
    const int mul[2] = {1, 1}, shift[2] = {0, 0}, sign[2] = {0, 0};
    c.kernel = [&] {
        nodechip_eltwise_fix8b_local(kIn, kR, kWork, 2, 3, 4, 5, nullptr, 0, ELTWISE_SUM, mul,
                                     shift, sign, 2, 1, RM_HALF_UP);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    ASSERT_EQ(c.cmds.size(), 4u);  // two scalings, the add, the conversion
    // A sum of unsigned inputs cannot be negative, so relu needs no maximum of its own, and the
    // final conversion does the saturating.
    for (const Cmd &k : c.cmds) EXPECT_NE(k.f(BD_EU_TYPE), (uint64_t)AR_MAX);
    const std::vector<uint8_t> r = c.out().as<uint8_t>();
    EXPECT_EQ(r[0], 255);
    EXPECT_EQ(r[1], 50);
}

TEST_F(EltwiseInt, SignedSumsMatchTheReference) {
    std::vector<int8_t> a(120), b(120);
    for (int i = 0; i < 120; i++) {
        a[i] = (int8_t)((i * 29 + 7) % 256 - 128);
        b[i] = (int8_t)((i * 53 + 1) % 256 - 128);
    }
    // Pinned so that both ends of the range are exceeded for certain: 100 + 150 = 250 and -100 -
    // 150 = -250.
    a[0] = 100, b[0] = 100, a[1] = -100, b[1] = -100;
    const int mul[2] = {1, 3}, shift[2] = {0, 1}, sign[2] = {1, 1};
    for (int relu : {0, 1}) {
        // Relu goes with an unsigned result type here, so the output type changes with the flag.
        Case c{{input(kIn[0], kShape, DT_INT8, a), input(kIn[1], kShape, DT_INT8, b)},
               {output(kR, kShape, relu ? DT_UINT8 : DT_INT8)}};
        c.work = {{kWork, kWorkEnd}};
        c.kernel = [&] {
            nodechip_eltwise_fix8b_local(kIn, kR, kWork, 2, 3, 4, 5, nullptr, 0, ELTWISE_SUM, mul,
                                         shift, sign, 2, relu, RM_HALF_UP);
        };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        for (int i = 0; i < 120; i++) {
            // The second input is scaled, shifted and rounded by itself before it is added. For
            // 100 that is 300 halved, 150. Rounding the whole sum instead would halve the first
            // input as well.
            const int64_t s = a[i] + half_up((int64_t)b[i] * 3, 1);
            // Saturating to 0..255 does the work of relu, since negative sums end at 0. Element 0
            // then keeps its 250, which the signed type cuts to 127.
            const int64_t want = relu ? sat(s, 0, 255) : sat(s, -128, 127);
            const int64_t got = relu ? c.out().as<uint8_t>()[i] : c.out().as<int8_t>()[i];
            ASSERT_EQ(got, want) << "relu " << relu << " at " << i;
        }
        // States the two pinned results as plain numbers, so that they do not depend on the
        // helpers used by the reference above.
        if (!relu) {
            EXPECT_EQ(c.out().as<int8_t>()[0], 127);
            EXPECT_EQ(c.out().as<int8_t>()[1], -128);
        }
    }
}

}  // namespace

}  // namespace host_local_layer_const_eltwise_local_test
