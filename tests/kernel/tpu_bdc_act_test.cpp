// Activation, sign, finiteness, trigonometric and hyperbolic composites run
// on the model from the test thread in the firmware's place: values read back
// from local memory, the commands a composite issues (recorded with the model
// switched off), the source that tan leaves behind, and the composites' own
// checks.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ar_fields.h"
#include "base_def.h"
#include "cmodel_common.h"
#include "common/death_helpers.h"
#include "kernel/bd_record_util.h"
#include "kernel/sfu_test_util.h"
#include "qet9k/cmodel/move_test_util.h"
#include "qk_fatal.h"
#include "tpu_bdc_act.h"
#include "tpu_bdc_eltwise.h"

namespace kernel_tpu_bdc_act_test {

namespace {

using namespace qk_move_test;
using namespace qk_sfu_test;

// Tensors of the tests, one channel per lane from lane 0.
constexpr uint32_t SRC = 0x0, DST = 0x1000, W0 = 0x2000, W1 = 0x3000, W2 = 0x4000,
                   W3 = 0x5000;

// Adds typed store, run and load helpers to the table-loading fixture. Tensors hold one value per
// channel, so value i sits in lane i, and a composite finds its tables there because the loaders
// copied them into every lane. The buffers SRC to W3 start 0x1000 bytes apart and lie below the
// first table at 0x10000, so scratch writes of these small tensors leave the tables intact. SetUp
// has already issued eight commands when a test body starts, which matters to tests that count
// commands.
class ActOps : public SfuTablesNode {
protected:
    // The (1, count, 1, 1) tensor of element size es at addr.
    static View column(uint32_t addr, size_t count, int es) {
        return View{addr, 1, (int)count, 1, 1, es};
    }
    // Must describe the same (1, count, 1, 1) layout as column, since the operation gets this
    // shape while the data goes through the view.
    static dim4 shape_of(size_t count) { return dim4{1, (int)count, 1, 1}; }

    // Values in at SRC, op run, the result read back from DST.
    template <typename Out, typename In>
    std::vector<Out> run(const std::vector<In> &in, const std::function<void(const dim4 *)> &op) {
        const dim4 shape = shape_of(in.size());
        // The width written follows In and the width read follows Out, so the caller picks how the
        // result bytes are seen. With Out = uint32_t and In = float the raw FP32 bits come back,
        // and comparisons can then tell -0 from +0 or match a NaN.
        store(column(SRC, in.size(), sizeof(In)), in);
        op(&shape);
        // The result is read straight from local memory, so the operation's commands have to
        // finish first.
        wait();
        return load<Out>(column(DST, in.size(), sizeof(Out)));
    }
};

// Reads one register field out of a recorded 32-word command; id is one of the BD_ or AR_ field
// names.
uint64_t field(const std::vector<uint32_t> &c, uint32_t id) {
    return get_reg_id_val(c.data(), id);
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- prelu, neg, sign, isfinite: exact results ---------------------------------------------

TEST_F(ActOps, PreluByType) {
    struct Case {
        const char *what;
        data_type_t dtype;
        // Raw bits as well: a plain integer for the integer types, the FP32 pattern for DT_FP32.
        uint32_t slope;
        std::vector<uint32_t> in, want;  // raw elements of the type's width
    } cases[] = {
        // No negative value exists: copied unchanged whatever the slope.
        {"uint8 slope 0", DT_UINT8, 0, {0, 5, 200, 255}, {0, 5, 200, 255}},
        {"uint8 slope 3", DT_UINT8, 3, {0, 5, 200, 255}, {0, 5, 200, 255}},
        {"uint16 slope 2", DT_UINT16, 2, {0, 40000, 7}, {0, 40000, 7}},
        {"int8 slope 3", DT_INT8, 3, {0xfb, 7, 0}, {0xf1, 7, 0}},  // -5 -> -15
        {"fp32 slope 0.5",
         DT_FP32,
         fbits(0.5f),
         {fbits(-2.0f), fbits(3.0f), fbits(0.0f), fbits(-0.5f)},
         {fbits(-1.0f), fbits(3.0f), fbits(0.0f), fbits(-0.25f)}},
    };
    for (const Case &k : cases) {
        // Everything other than FP32 and UINT16 counts as one byte wide, so a row with another
        // wider type needs its own case here.
        const int es = k.dtype == DT_FP32 ? 4 : k.dtype == DT_UINT16 ? 2 : 1;
        const dim4 shape = shape_of(k.in.size());
        const View src = column(SRC, k.in.size(), es), dst = column(DST, k.in.size(), es);
        // Copies only the low es bytes of each 32-bit entry, which come first on a little-endian
        // host: 0xfb is stored as the single byte that int8 reads as -5.
        for (size_t i = 0; i < k.in.size(); i++) memcpy(src.at(0, (int)i, 0, 0), &k.in[i], es);
        scalar_t slope;
        slope.u32 = k.slope;
        tpu_bdc_prelu(DST, SRC, slope, &shape, k.dtype);
        wait();
        for (size_t i = 0; i < k.in.size(); i++) {
            // Cleared first because only es bytes are copied in. The int8 result -15 is then
            // compared as 0x000000f1, without sign extension, which is how the table writes it.
            uint32_t got = 0;
            memcpy(&got, dst.at(0, (int)i, 0, 0), es);
            EXPECT_EQ(got, k.want[i]) << k.what << " element " << i;
        }
    }
}

TEST_F(ActOps, NegOfUint8IsInt8) {
    // The result is read as int8_t, where 128 is the largest input whose negation still fits: it
    // becomes -128, byte 0x80.
    EXPECT_EQ((run<int8_t, uint8_t>({5, 0, 127, 128}, [](const dim4 *s) {
                  tpu_bdc_neg(DST, SRC, s, nullptr, nullptr, DT_UINT8);
              })),
              (std::vector<int8_t>{-5, 0, -127, -128}));
    EXPECT_EQ((run<int16_t, int16_t>({-300, 0, 7}, [](const dim4 *s) {
                  tpu_bdc_neg(DST, SRC, s, nullptr, nullptr, DT_INT16);
              })),
              (std::vector<int16_t>{300, 0, -7}));
    // Compared as bits, so the test shows that the sign bit flips and the rest of the pattern
    // stays the same.
    EXPECT_EQ((run<uint32_t, float>({1.5f, -2.0f}, [](const dim4 *s) {
                  tpu_bdc_neg(DST, SRC, s, nullptr, nullptr, DT_FP32);
              })),
              (std::vector<uint32_t>{fbits(-1.5f), fbits(2.0f)}));
}

TEST_F(ActOps, SignByType) {
    // Includes both ends of the int8 range; -128, which has no positive counterpart in int8, must
    // still give -1.
    EXPECT_EQ((run<int8_t, int8_t>({-7, 0, 9, -128, 127},
                                   [](const dim4 *s) { tpu_bdc_sign(DST, SRC, s, DT_INT8); })),
              (std::vector<int8_t>{-1, 0, 1, -1, 1}));
    // Unsigned values are never below zero, so the result is 0 or 1; 255 must not be taken for -1.
    EXPECT_EQ((run<uint8_t, uint8_t>({0, 9, 255},
                                     [](const dim4 *s) { tpu_bdc_sign(DST, SRC, s, DT_UINT8); })),
              (std::vector<uint8_t>{0, 1, 1}));
    EXPECT_EQ((run<int32_t, int32_t>({-100000, 0, 3},
                                     [](const dim4 *s) { tpu_bdc_sign(DST, SRC, s, DT_INT32); })),
              (std::vector<int32_t>{-1, 0, 1}));
    // A NaN is neither above nor equal to zero; both zeros give +0.
    EXPECT_EQ((run<uint32_t, float>({kNaN, -2.5f, 0.0f, -0.0f, 3.0f, -kInf},
                                    [](const dim4 *s) { tpu_bdc_sign(DST, SRC, s, DT_FP32); })),
              (std::vector<uint32_t>{0xbf800000, 0xbf800000, 0, 0, 0x3f800000, 0xbf800000}));
    // The FP16 inputs are a NaN, -2, 0 and 0.5. The NaN gives -1 (0xbc00), as it does in FP32.
    EXPECT_EQ((run<uint16_t, uint16_t>({0x7e00, 0xc000, 0x0000, 0x3800},
                                       [](const dim4 *s) { tpu_bdc_sign(DST, SRC, s, DT_FP16); })),
              (std::vector<uint16_t>{0xbc00, 0xbc00, 0, 0x3c00}));
    // The BFP16 inputs are a NaN, -2, -0 and 10. The negative zero 0x8000 comes back as 0x0000, so
    // its sign is dropped here too.
    EXPECT_EQ((run<uint16_t, uint16_t>({0x7fc0, 0xc000, 0x8000, 0x4120},
                                       [](const dim4 *s) { tpu_bdc_sign(DST, SRC, s, DT_BFP16); })),
              (std::vector<uint16_t>{0xbf80, 0xbf80, 0, 0x3f80}));
}

TEST_F(ActOps, IsFiniteByType) {
    struct Case {
        data_type_t dtype;
        // Raw bits of the row's type. The expected result is 1.0 in that same type for a finite
        // input and 0 for an infinity or a NaN. Each row goes up to the largest finite value of
        // both signs, one step below infinity, and the FP32 entry 1 is the smallest subnormal,
        // which counts as finite.
        std::vector<uint32_t> in, want;
    } cases[] = {
        {DT_FP32,
         {fbits(kInf), fbits(-kInf), fbits(kNaN), fbits(FLT_MAX), 0, fbits(-FLT_MAX), 1},
         {0, 0, 0, 0x3f800000, 0x3f800000, 0x3f800000, 0x3f800000}},
        {DT_FP16,
         {0x7c00, 0xfc00, 0x7e00, 0x7bff, 0, 0xfbff},
         {0, 0, 0, 0x3c00, 0x3c00, 0x3c00}},
        {DT_BFP16,
         {0x7f80, 0xff80, 0x7fc0, 0x7f7f, 0, 0xff7f},
         {0, 0, 0, 0x3f80, 0x3f80, 0x3f80}},
    };
    for (const Case &k : cases) {
        const int es = k.dtype == DT_FP32 ? 4 : 2;
        const dim4 shape = shape_of(k.in.size());
        const View src = column(SRC, k.in.size(), es), dst = column(DST, k.in.size(), es);
        for (size_t i = 0; i < k.in.size(); i++) memcpy(src.at(0, (int)i, 0, 0), &k.in[i], es);
        // W0 is scratch space apart from source and destination.
        tpu_bdc_fp_isfinite(DST, SRC, W0, &shape, k.dtype);
        wait();
        for (size_t i = 0; i < k.in.size(); i++) {
            uint32_t got = 0;
            memcpy(&got, dst.at(0, (int)i, 0, 0), es);
            EXPECT_EQ(got, k.want[i]) << "dtype " << k.dtype << " element " << i;
        }
    }
}

// ---- composites with series: values within the series' accuracy ---------------------------

TEST_F(ActOps, SeriesCompositeValues) {
    // Rounded to FP32, about 9e-8 away from pi; that shift is far below the 1e-5 tolerance of the
    // rows that use it.
    const float pi = 3.14159265f;
    // want needs one entry for each entry of in, because the check loop runs over in and indexes
    // both. The expected values are worked out in double on the host, and tol is an absolute
    // error.
    struct Case {
        const char *what;
        std::function<void(const dim4 *)> op;
        std::vector<float> in;
        std::vector<double> want;
        double tol;
    } cases[] = {
        {"softplus beta 2",
         [](const dim4 *s) {
             // Softplus is log(1 + e^(beta x)) / beta: with beta 2, x = 0 gives 0.3466 and x = 1
             // gives 1.0635.
             tpu_bdc_fp32_softplus(DST, SRC, W0, W1, EXP_COEFF, LOG_COEFF, EXP_TABLE, 2.0f, s);
         },
         {0.0f, 1.0f},
         {std::log(2.0) / 2, std::log1p(std::exp(2.0)) / 2},
         1e-5},
        {"softplus beta 1",
         [](const dim4 *s) {
             tpu_bdc_fp32_softplus(DST, SRC, W0, W1, EXP_COEFF, LOG_COEFF, EXP_TABLE, 1.0f, s);
         },
         {0.0f},
         {std::log(2.0)},
         1e-5},
        {"elu alpha 1",
         [](const dim4 *s) {
             tpu_bdc_fp32_elu(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, 1.0f, s);
         },
         {-1.0f, 2.0f, 0.0f},
         {std::exp(-1.0) - 1, 2.0, 0.0},
         1e-5},
        {"elu alpha 2",
         [](const dim4 *s) {
             // Alpha scales only the negative branch: -1 gives 2 x (e^-1 - 1) = -1.2642, while 2
             // stays 2.
             tpu_bdc_fp32_elu(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, 2.0f, s);
         },
         {-1.0f, 2.0f},
         {2 * (std::exp(-1.0) - 1), 2.0},
         1e-5},
        {"sin",
         [](const dim4 *s) { tpu_bdc_fp32_sin(DST, SRC, W0, SIN_COEFF, s); },
         {pi / 2, -pi / 2, 0.0f, pi / 6},
         {1.0, -1.0, 0.0, 0.5},
         1e-5},
        {"cos",
         [](const dim4 *s) { tpu_bdc_fp32_cos(DST, SRC, W0, COS_COEFF, s); },
         {0.0f, pi, pi / 3},
         {1.0, -1.0, 0.5},
         1e-5},
        {"cot",
         [](const dim4 *s) { tpu_bdc_fp32_cot(DST, SRC, W0, TAN_COEFF, s); },
         {pi / 4, 1.0f},
         {1.0, 1.0 / std::tan(1.0)},
         1e-5},
        {"arccos",
         [](const dim4 *s) { tpu_bdc_fp32_arccos(DST, SRC, W0, ARCSIN_COEFF, s); },
         {0.5f, -0.5f, 0.0f},
         {std::acos(0.5), std::acos(-0.5), std::acos(0.0)},
         1e-5},
        {"erfc",
         [](const dim4 *s) {
             // Takes three work buffers, and both the exponential and the erf series. The input -1
             // checks the side above one: erfc(-1) = 1.8427.
             tpu_bdc_fp32_erfc(DST, SRC, W0, W1, W2, EXP_COEFF, ERF_COEFF, EXP_TABLE, s);
         },
         {0.0f, 1.0f, -1.0f},
         {1.0, std::erfc(1.0), std::erfc(-1.0)},
         1e-5},
        {"selu",
         [](const dim4 *s) { tpu_bdc_fp32_selu(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, s); },
         {-1.0f, 1.0f},
         {1.05070102 * 1.67326319 * (std::exp(-1.0) - 1), 1.05070102},
         1e-5},
        {"log_sigmoid",
         [](const dim4 *s) {
             // The table order differs from softplus: here LOG_COEFF comes last, after EXP_TABLE.
             // All of these offsets are uint32_t, so a swapped pair would still compile. The
             // expected value is x - log(1 + e^x), which is -0.1269 for x = 2.
             tpu_bdc_fp32_log_sigmoid(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, LOG_COEFF, s);
         },
         {0.0f, 2.0f, -3.0f},
         {-std::log(2.0), 2.0 - std::log1p(std::exp(2.0)), -3.0 - std::log1p(std::exp(-3.0))},
         1e-5},
        {"swish beta 2",
         [](const dim4 *s) {
             // Swish is x / (1 + e^(-beta x)): with beta 2, 1 gives 0.8808 and -1 gives -0.1192.
             tpu_bdc_fp32_swish(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, 2.0f, s);
         },
         {1.0f, -1.0f},
         {1.0 / (1 + std::exp(-2.0)), -1.0 / (1 + std::exp(2.0))},
         1e-5},
        {"softsign",
         [](const dim4 *s) { tpu_bdc_fp32_softsign(DST, SRC, s); },
         {3.0f, -1.0f},
         {0.75, -0.5},
         1e-6},
        {"arccosh",
         [](const dim4 *s) { tpu_bdc_fp32_arccosh(DST, SRC, W0, LOG_COEFF, s); },
         {2.0f, 10.0f},
         {std::acosh(2.0), std::acosh(10.0)},
         1e-5},
        {"gelu",
         [](const dim4 *s) {
             // Needs all four work buffers. The expected value is x (1 + erf(x / sqrt(2))) / 2, so
             // 1 gives 0.8413 and -1 gives -0.1587.
             tpu_bdc_fp32_gelu(DST, SRC, W0, W1, W2, W3, EXP_COEFF, ERF_COEFF, EXP_TABLE, s);
         },
         {1.0f, -1.0f, 0.0f},
         {0.5 * (1 + std::erf(1 / std::sqrt(2.0))), -0.5 * (1 - std::erf(1 / std::sqrt(2.0))),
          0.0},
         1e-5},
        {"hsigmoid fp32",
         [](const dim4 *s) { tpu_bdc_fp_hsigmoid(DST, SRC, W0, 0.2f, 0.5f, s, DT_FP32); },
         {-10.0f, 0.0f, 1.0f, 10.0f},
         {0.0, 0.5, 0.7, 1.0},
         1e-6},
        {"hswish fp32",
         [](const dim4 *s) { tpu_bdc_fp_hswish(DST, SRC, W0, s, DT_FP32); },
         {-4.0f, 1.0f, 4.0f},
         {0.0, 1.0 * 4 / 6, 4.0},
         1e-6},
    };
    for (const Case &k : cases) {
        const std::vector<float> got = run<float, float>(k.in, k.op);
        for (size_t i = 0; i < k.in.size(); i++)
            EXPECT_NEAR(got[i], k.want[i], k.tol) << k.what << " of " << k.in[i];
    }
}

TEST_F(ActOps, HalfPrecisionHardActivations) {
    // FP16 constants 0.2 -> 0x3266 and 1/6 -> 0x3155. hsigmoid(1): 819/4096
    // + 1/2 lies halfway between two FP16 values and rounds to the even one,
    // 0x399a. hswish(4): 4 x 6 x 0x3155 = 3.9990234375, halfway between
    // 0x43ff and 0x4400: 0x4400; hswish(-4) = -4 x 0 = -0.
    EXPECT_EQ((run<uint16_t, uint16_t>({0x3c00, 0xc900, 0x4900}, [](const dim4 *s) {
                  // The inputs are 1, -10 and 10. The last two reach the clamps: 0.2 x -10 + 0.5 =
                  // -1.5 becomes 0, and 0.2 x 10 + 0.5 = 2.5 becomes 1.
                  tpu_bdc_fp_hsigmoid(DST, SRC, W0, 0.2f, 0.5f, s, DT_FP16);
              })),
              (std::vector<uint16_t>{0x399a, 0x0000, 0x3c00}));
    EXPECT_EQ((run<uint16_t, uint16_t>({0x4400, 0xc400}, [](const dim4 *s) {
                  // Comparing raw bits is what makes the negative zero visible, since -0 equals 0
                  // as a float.
                  tpu_bdc_fp_hswish(DST, SRC, W0, s, DT_FP16);
              })),
              (std::vector<uint16_t>{0x4400, 0x8000}));
}

// elu multiplies by alpha unless alpha is exactly 1.0; a NaN alpha multiplies.
TEST_F(ActOps, EluMultipliesOnlyForAlphaOtherThanOne) {
    struct Case {
        float alpha;
        // How many multiplications by a constant the composite should issue. The row for -1 shows
        // that only exactly 1.0 skips the product, not a magnitude of one.
        int products;
    } cases[] = {{1.0f, 0}, {2.0f, 1}, {kNaN, 1}, {-1.0f, 1}};
    const dim4 shape = {1, 4, 1, 1};
    for (const Case &k : cases) {
        // SetUp has waited for the table loaders, which meets the recorder's condition that
        // earlier commands have run. Recorded commands do not execute, so no source data is
        // stored, and the command ids are put back after each case.
        const auto cmds = qk_test::recorded_bd_cmds([&] {
            tpu_bdc_fp32_elu(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, k.alpha, &shape);
        });
        int products = 0;
        // A product by alpha is recognised as an arithmetic command of type multiply whose operand
        // B is a constant. The zero expected for alpha 1 also requires that the exponential steps
        // issue no command of that form.
        for (const auto &c : cmds)
            if (field(c, BD_FUNC_F) == BD_AR && field(c, BD_EU_TYPE) == AR_MUL &&
                field(c, AR_B_CONST) == 1) {
                products++;
                // Compares bit patterns, so the NaN alpha can match; as floats it would differ
                // from itself.
                EXPECT_EQ(field(c, AR_B_ADDR), fbits(k.alpha));
            }
        // With the total below, alpha 1 makes 11 commands and the other alphas 12.
        EXPECT_EQ(products, k.products) << "alpha " << k.alpha;
        // expm1 (exp and the subtraction), the optional product, the select.
        EXPECT_EQ(cmds.size(), 9u + 1 + k.products + 1) << "alpha " << k.alpha;
    }
}

// tan destroys its source: it ends holding only the sign bit of the reduced
// argument f = x / pi - round(x / pi).
TEST_F(ActOps, TanLeavesSignBitsInSource) {
    // The pair 2 and -2 separates the reduced argument's sign from the input's: 2 / pi = 0.6366
    // rounds to 1, so f = -0.3634 and the sign bit is set, while -2 leaves 0.
    const std::vector<float> in = {0.3f, -0.3f, 2.0f, -1.0f, 0.0f, 1.2f, -2.0f};
    const std::vector<float> got = run<float, float>(in, [](const dim4 *s) {
        tpu_bdc_fp32_tan(DST, SRC, W0, TAN_COEFF, s);
    });
    // run reads back only DST, so SRC still holds what the composite left there.
    const std::vector<uint32_t> left = load<uint32_t>(column(SRC, in.size(), 4));
    for (size_t i = 0; i < in.size(); i++) {
        const double pi = 3.14159265358979323846;
        const double f = in[i] / pi - std::nearbyint(in[i] / pi);
        EXPECT_EQ(left[i], f < 0 ? 0x80000000u : 0u) << in[i];
        const double want = std::tan((double)in[i]);
        // The tolerance is absolute up to a magnitude of one and relative above it: tan(1.2) =
        // 2.572 allows 2.6e-5.
        EXPECT_NEAR(got[i], want, 1e-5 * std::max(1.0, std::fabs(want))) << in[i];
    }
}

// e^src is clamped below 1.84467001e19 so (1 + e^src)^2 stays finite.
TEST_F(ActOps, MishStaysFiniteOnLargeInputs) {
    // e^50 is about 5.2e21 and fits FP32, but its square does not; e^88 is still just in range and
    // e^100 is past it. The negative inputs cover the other end, where the result goes to zero.
    const std::vector<float> in = {50.0f, 88.0f, 100.0f, 1000.0f, 1e30f, -100.0f, -1000.0f};
    const std::vector<float> got = run<float, float>(in, [](const dim4 *s) {
        tpu_bdc_fp32_mish(DST, SRC, W0, W1, EXP_COEFF, EXP_TABLE, s);
    });
    for (size_t i = 0; i < in.size(); i++) {
        EXPECT_TRUE(std::isfinite(got[i])) << in[i];
        const double want = in[i] > 0 ? in[i] : 0.0;  // tanh(softplus) is 1 or 0 out there
        // The tolerance scales with the input, because neighbouring FP32 values near 1e30 are
        // already about 7.6e22 apart.
        EXPECT_NEAR(got[i], want, 1e-6 * std::fabs(in[i])) << in[i];
    }
}

// ---- checks of the composites -----------------------------------------------------------------

TEST_F(ActOps, RefusesSharedBuffers) {
    // Static, like the string below, so the lambdas can use it without a capture. One element is
    // enough, as the checks compare addresses.
    static const dim4 s = {1, 1, 1, 1};
    static const char *const apart =
        "src_addr != dst_addr && src_addr != work0_addr && src_addr != work1_addr";
    // func is the name expected in the failure text, which need not be the function called: tan
    // and cot both report tpu_bdc_fp32_tan_cot. Each call breaks the condition through one shared
    // address, such as src equal to work0 for elu, to dst for mish and to work1 for swish.
    struct Case {
        const char *func, *expr;
        std::function<void()> call;
    } cases[] = {
        {"tpu_bdc_fp32_elu", apart,
         [] { tpu_bdc_fp32_elu(DST, W0, W0, W1, EXP_COEFF, EXP_TABLE, 1.0f, &s); }},
        {"tpu_bdc_fp32_mish", apart,
         [] { tpu_bdc_fp32_mish(SRC, SRC, W0, W1, EXP_COEFF, EXP_TABLE, &s); }},
        {"tpu_bdc_fp32_swish", apart,
         [] { tpu_bdc_fp32_swish(DST, W1, W0, W1, EXP_COEFF, EXP_TABLE, 1.0f, &s); }},
        {"tpu_bdc_fp32_silu", apart,
         [] { tpu_bdc_fp32_silu(SRC, SRC, W0, W1, EXP_COEFF, EXP_TABLE, &s); }},
        {"tpu_bdc_fp32_gelu_fast", apart,
         [] { tpu_bdc_fp32_gelu_fast(DST, W0, W0, W1, EXP_COEFF, EXP_TABLE, &s); }},
        {"tpu_bdc_fp32_erf",
         "src_addr != dst_addr && src_addr != work0_addr && src_addr != work1_addr && "
         "src_addr != work2_addr && work2_addr != dst_addr && work2_addr != work0_addr && "
         "work2_addr != work1_addr",
         [] { tpu_bdc_fp32_erf(DST, SRC, W0, W1, DST, EXP_COEFF, ERF_COEFF, EXP_TABLE, &s); }},
        {"tpu_bdc_fp32_sin", "dst_addr != work_addr",
         [] { tpu_bdc_fp32_sin(DST, SRC, DST, SIN_COEFF, &s); }},
        {"tpu_bdc_fp32_cos", "dst_addr != work_addr",
         [] { tpu_bdc_fp32_cos(W0, SRC, W0, COS_COEFF, &s); }},
        {"tpu_bdc_fp32_tan_cot", "src_addr != dst_addr && src_addr != work_addr",
         [] { tpu_bdc_fp32_tan(DST, W0, W0, TAN_COEFF, &s); }},
        {"tpu_bdc_fp32_tan_cot", "src_addr != dst_addr && src_addr != work_addr",
         [] { tpu_bdc_fp32_cot(SRC, SRC, W0, TAN_COEFF, &s); }},
        {"tpu_bdc_sign", "dst_addr != src_addr", [] { tpu_bdc_sign(SRC, SRC, &s, DT_INT8); }},
        {"tpu_bdc_sign", "dst_addr != src_addr", [] { tpu_bdc_sign(SRC, SRC, &s, DT_FP16); }},
    };
    // EXPECT_EXIT runs the call in a child process, so the failed check ends only the child and
    // the loop goes on with the node intact.
    for (const Case &k : cases)
        EXPECT_EXIT(QK_DEATH(k.call()), testing::ExitedWithCode(233), request_re(k.func, k.expr))
            << k.func;
}

// Unsigned sign needs no distinct destination; with the switch off the
// composites check nothing and run their steps.
TEST_F(ActOps, ChecksFollowTheSwitch) {
    // The sign is taken in place while the switch is still on. The copy is there because run reads
    // its result from DST.
    EXPECT_EQ((run<uint8_t, uint8_t>({0, 4}, [](const dim4 *s) {
                  tpu_bdc_sign(SRC, SRC, s, DT_UINT8);
                  tpu_bdc_cpy(DST, SRC, s, nullptr, nullptr, DT_UINT8);
              })),
              (std::vector<uint8_t>{0, 1}));
    // The next two calls share buffers in ways the checks refuse, so with the switch on the first
    // of them would already end the process.
    forbid_atomic_cmodel_assert();
    const dim4 s = shape_of(2);
    // Only gives the commands valid FP32 data; this half of the test checks how many commands ran,
    // not their results.
    store(column(SRC, 2, 4), std::vector<float>{1.0f, -3.0f});
    tpu_bdc_sign(SRC, SRC, &s, DT_FP32);
    tpu_bdc_fp32_tan_cot(DST, SRC, SRC, TAN_COEFF, &s, true);
    wait();
    // Turned back on once the unchecked commands are done. The total below is 25 and includes the
    // fixture's loaders, so a table added to SetUp changes it; store and load add nothing.
    allow_atomic_cmodel_assert();
    // Loaders 8, unsigned sign and copy 2, FP32 sign 2, tangent 13.
    EXPECT_EQ(bd_commands(), 8u + 2 + 2 + 13);
}

}  // namespace

}  // namespace kernel_tpu_bdc_act_test
