// Vector-correlation operations of the kernel interface: results read back
// from local memory after tpu_poll against plain references, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "qet9k/cmodel/move_test_util.h"
#include "qk_fatal.h"
#include "tpu_bdc_rqdq.h"
#include "tpu_bdc_vc.h"

namespace kernel_tpu_bdc_vc_test {

namespace {

using namespace qk_move_test;

// src1 and the result share lane 4 because the encoder demands equal B_addr / (1<<18) and R_addr /
// (1<<18); src0 is free to start elsewhere, here lane 9. Moving kB or kR to another lane alone
// would make the calls below exit.
const local_addr_t kA = L(9, 0x0), kB = L(4, 0x4000), kR = L(4, 0x8000);

class VcOps : public KernelNode {};

// A vector laid over channels of w elements.
template <typename T>
void store_vector(local_addr_t addr, const std::vector<T> &v, int w) {
    // Rounds up so that a short last channel still gets a row: 5 elements at w = 2 give (5 + 1) /
    // 2 = 3 channels.
    const int rows = ((int)v.size() + w - 1) / w;
    View V{addr, 1, rows, 1, w, (int)sizeof(T)};
    // Element k lands in channel k / w, column k % w. Columns past the end of the vector in the
    // last channel are not written and keep what local memory held, which matters to the division
    // test.
    for (size_t k = 0; k < v.size(); k++) memcpy(V.at(0, (int)k / w, 0, (int)k % w), &v[k], sizeof(T));
}

// The result rows: element j of src1 in row i.
template <typename T>
std::vector<T> result(int len0, int len1, int w1) {
    // The device result has shape (len0, ch, 1, w1), with the channels split as for src1.
    const int ch = (len1 + w1 - 1) / w1;
    const std::vector<T> all = load<T>(View{kR, len0, ch, 1, w1, (int)sizeof(T)});
    std::vector<T> out;
    // Each row of the loaded data is ch * w1 long, padding included, and only its first len1
    // entries are kept. With len1 = 5 and w1 = 2 a row holds 6 values, so row 1 starts at index 6
    // and index 5 is skipped.
    for (int i = 0; i < len0; i++)
        for (int j = 0; j < len1; j++) out.push_back(all[(size_t)i * ch * w1 + j]);
    return out;
}

scalar_t sc(uint32_t u) {
    scalar_t s;
    s.u32 = u;
    return s;
}

TEST_F(VcOps, MaximumOfEveryPair) {
    store_vector<int32_t>(kA, {1, 5}, 2);
    store_vector<int32_t>(kB, {3, 2, 7}, 3);
    // After the three addresses come both lengths and then both widths per channel: 2 and 3
    // elements, laid out 2 and 3 wide.
    tpu_bdc_vc_max(kR, kA, kB, 2, 3, 2, 3, DT_INT32);
    // The readback goes straight to local memory, so the issued operation has to finish first.
    wait();
    // Row 0 pairs 1 with {3, 2, 7} and row 1 pairs 5 with the same values, giving 3, 2, 7 and then
    // 5, 5, 7.
    EXPECT_EQ(result<int32_t>(2, 3, 3), (std::vector<int32_t>{3, 2, 7, 5, 5, 7}));
}

TEST_F(VcOps, IntegerAndFloatArithmetic) {
    // A of length 5 over 2 per channel, B of 2 channels of 4: R is (5, 2, 1, 4).
    const std::vector<int8_t> a = {1, -2, 100, 4, -128};
    // Together with a, these values pass both int8 limits: 100 + 40 = 140 clamps to 127 and -128 +
    // -10 = -138 clamps to -128. The wrapping product 100 * 20 = 2000 keeps its low byte 208,
    // which is -48.
    const std::vector<int8_t> b = {10, 20, 30, 40, -10, -20, -30, 127};
    store_vector(kA, a, 2);
    store_vector(kB, b, 4);
    struct Case {
        const char *name;
        std::function<void()> op;
        // References compute in 64 bits, so a sum or product is exact before it is clamped or cut
        // to int8.
        std::function<int64_t(int64_t, int64_t)> ref;
    } cases[] = {
        {"add saturating",
         [] { tpu_bdc_int_vc_add(kR, kA, kB, 5, 8, 2, 4, DT_INT8, DT_INT8, DT_INT8, true); },
         [](int64_t x, int64_t y) { return std::max<int64_t>(-128, std::min<int64_t>(127, x + y)); }},
        {"sub saturating",
         [] { tpu_bdc_int_vc_sub(kR, kA, kB, 5, 8, 2, 4, DT_INT8, DT_INT8, DT_INT8, true); },
         [](int64_t x, int64_t y) { return std::max<int64_t>(-128, std::min<int64_t>(127, x - y)); }},
        {"mul wrapping",
         [] { tpu_bdc_int_vc_mul(kR, kA, kB, 5, 8, 2, 4, DT_INT8, DT_INT8, DT_INT8, false); },
         [](int64_t x, int64_t y) { return (int64_t)(int8_t)(x * y); }},
        {"min", [] { tpu_bdc_vc_min(kR, kA, kB, 5, 8, 2, 4, DT_INT8); },
         [](int64_t x, int64_t y) { return std::min(x, y); }},
        {"and", [] { tpu_bdc_vc_and(kR, kA, kB, 5, 8, 2, 4, DT_INT8); },
         [](int64_t x, int64_t y) { return (int64_t)(int8_t)(x & y); }},
        {"or", [] { tpu_bdc_vc_or(kR, kA, kB, 5, 8, 2, 4, DT_INT8); },
         [](int64_t x, int64_t y) { return (int64_t)(int8_t)(x | y); }},
        {"xor", [] { tpu_bdc_vc_xor(kR, kA, kB, 5, 8, 2, 4, DT_INT8); },
         [](int64_t x, int64_t y) { return (int64_t)(int8_t)(x ^ y); }},
    };
    // Both operands are stored once and shared by all cases, while kR is overwritten each time. A
    // case that changed kA or kB would upset the ones after it.
    for (const Case &k : cases) {
        k.op();
        wait();
        const std::vector<int8_t> r = result<int8_t>(5, 8, 4);
        // Row i belongs to a[i] and column j to b[j]. ASSERT leaves the test at the first
        // mismatch, so the later cases and the float part do not run then.
        for (int i = 0; i < 5; i++)
            for (int j = 0; j < 8; j++)
                ASSERT_EQ(r[i * 8 + j], k.ref(a[i], b[j])) << k.name << " " << i << " " << j;
    }
    // Float forms and logic on float bits.
    const std::vector<float> fa = {1.5f, -2.0f, 0.25f};
    // Five values at 2 per channel leave one padded column in the third channel. The list includes
    // 1e30f and -0.0f to reach a large magnitude and the sign of zero.
    const std::vector<float> fb = {4.0f, -0.5f, 3.0f, 1e30f, -0.0f};
    store_vector(kA, fa, 3);
    store_vector(kB, fb, 2);
    struct FCase {
        const char *name;
        std::function<void()> op;
        // References return bit patterns because float comparison treats both zeros as equal: 1.5f
        // * -0.0f must give 0x80000000, not 0.
        std::function<uint32_t(float, float)> ref;
    } fcases[] = {
        {"fp add", [] { tpu_bdc_fp_vc_add(kR, kA, kB, 3, 5, 3, 2, DT_FP32); },
         [](float x, float y) { return fbits(x + y); }},
        {"fp sub", [] { tpu_bdc_fp_vc_sub(kR, kA, kB, 3, 5, 3, 2, DT_FP32); },
         [](float x, float y) { return fbits(x - y); }},
        {"fp mul", [] { tpu_bdc_fp_vc_mul(kR, kA, kB, 3, 5, 3, 2, DT_FP32); },
         [](float x, float y) { return fbits(x * y); }},
        {"fp max", [] { tpu_bdc_vc_max(kR, kA, kB, 3, 5, 3, 2, DT_FP32); },
         [](float x, float y) { return fbits(x > y ? x : y); }},
        {"xor of float bits", [] { tpu_bdc_vc_xor(kR, kA, kB, 3, 5, 3, 2, DT_FP32); },
         [](float x, float y) { return fbits(x) ^ fbits(y); }},
    };
    for (const FCase &k : fcases) {
        k.op();
        wait();
        const std::vector<uint32_t> r = result<uint32_t>(3, 5, 2);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 5; j++)
                ASSERT_EQ(r[i * 5 + j], k.ref(fa[i], fb[j])) << k.name << " " << i << " " << j;
    }
}

TEST_F(VcOps, Comparisons) {
    const std::vector<int16_t> a = {-3, 0, 7, 2};
    // Equal pairs occur for every value of a, so strict and non-strict comparisons give different
    // results. The negative entries would order differently if read as unsigned. Both lengths
    // leave a partly filled last channel at width 3.
    const std::vector<int16_t> b = {0, 2, -3, 7, 7, 1, 2};
    store_vector(kA, a, 3);
    store_vector(kB, b, 3);
    using Cmp = std::function<bool(int, int)>;
    using Op = void (*)(local_addr_t, local_addr_t, local_addr_t, scalar_t, int, int, int, int,
                        data_type_t, data_type_t);
    struct Case {
        const char *name;
        Op op;
        Cmp cmp;
    } cases[] = {
        {"greater", tpu_bdc_vc_greater, [](int x, int y) { return x > y; }},
        {"less", tpu_bdc_vc_less, [](int x, int y) { return x < y; }},
        {"equal", tpu_bdc_vc_equal, [](int x, int y) { return x == y; }},
        {"greater_equal", tpu_bdc_vc_greater_equal, [](int x, int y) { return x >= y; }},
        {"less_equal", tpu_bdc_vc_less_equal, [](int x, int y) { return x <= y; }},
        {"not_equal", tpu_bdc_vc_not_equal, [](int x, int y) { return x != y; }},
    };
    // The true value is a caller's constant, not a fixed 1; the second round with 0xa5 tells the
    // two apart. False is 0 in both rounds.
    for (const Case &k : cases)
        for (uint8_t t : {(uint8_t)1, (uint8_t)0xa5}) {
            // The result type comes before the source type. A uint8 result from int16 sources
            // meets the rule checked in Refusals that the result is no wider than the sources.
            k.op(kR, kA, kB, sc(t), 4, 7, 3, 3, DT_UINT8, DT_INT16);
            wait();
            const std::vector<uint8_t> r = result<uint8_t>(4, 7, 3);
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 7; j++)
                    ASSERT_EQ(r[i * 7 + j], k.cmp(a[i], b[j]) ? t : 0)
                        << k.name << " " << (int)t << " " << i << " " << j;
        }
}

TEST_F(VcOps, DivisionEqualsTheThreeIterationDivision) {
    std::mt19937 rng(23);
    // ch must equal len1 / w1 rounded up: 40 elements at 16 per channel need 3 channels, or 48
    // columns, 8 of them padding.
    const int len0 = 20, len1 = 40, w1 = 16, ch = 3;
    std::vector<float> a(len0), b(len1);
    // Numerators are whole numbers from -2000 to 2000 scaled by 2^0 down to 2^-9, so zero can
    // occur. The fixed seed repeats the same inputs in each run.
    for (float &x : a) x = std::ldexp((float)(int)(rng() % 4001) - 2000.0f, -(int)(rng() % 10));
    // Adding 1 after the modulo gives 1 to 4000 before scaling, so no stored divisor is zero.
    for (float &x : b) x = std::ldexp((float)(int)(rng() % 4000) + 1.0f, -(int)(rng() % 10));
    store_vector(kA, a, 5);
    store_vector(kB, b, w1);
    tpu_bdc_fp32_vc_div(kR, kA, kB, len0, len1, 5, w1);
    wait();
    // The same pairs through the element-wise division with its default
    // 3 iterations.
    const local_addr_t xa = L(4, 0x20000), xb = L(4, 0x28000), xr = L(4, 0x30000);
    View XA{xa, len0, ch, 1, w1, 4}, XB{xb, len0, ch, 1, w1, 4}, XR{xr, len0, ch, 1, w1, 4};
    // b is read back from the device with its 8 padded columns, because the comparison below
    // covers whole channels and the element-wise division must see the same leftover divisors.
    const std::vector<float> b_full = load<float>(View{kB, 1, ch, 1, w1, 4});
    std::vector<float> ea, eb;
    // Expands the pairs by hand: row i holds a[i] 48 times against all 48 columns of b.
    for (int i = 0; i < len0; i++)
        for (int j = 0; j < ch * w1; j++) ea.push_back(a[i]), eb.push_back(b_full[j]);
    store(XA, ea);
    store(XB, eb);
    const dim4 shape = {len0, ch, 1, w1};
    tpu_bdc_fp32_div(xr, xa, xb, &shape, nullptr, nullptr, nullptr);
    wait();
    // Comparing bits demands the same rounding from both routes, and also lets equal NaN patterns
    // match should the padding produce them.
    EXPECT_EQ(load<uint32_t>(View{kR, len0, ch, 1, w1, 4}), load<uint32_t>(XR));
    const std::vector<float> r = result<float>(len0, len1, w1);
    // Agreement of the two device routes does not prove the quotient, so it is also held against
    // host division. The tolerance is relative; for a zero numerator it is 0 and the result must
    // be exactly zero.
    for (int i = 0; i < len0; i++)
        for (int j = 0; j < len1; j++)
            ASSERT_NEAR(r[i * len1 + j], a[i] / b[j], std::fabs(a[i] / b[j]) * 1e-6f);
}

TEST_F(VcOps, Refusals) {
    // func is the name printed by the assertion, which may differ from the function called: the
    // last entry calls tpu_bdc_vc_greater_equal and expects tpu_bdc_vc_less. Integer calls pass
    // the types as dst, src0, src1, so the second entry has an unsigned result with a signed src0,
    // and 0 == (1 | 0) fails.
    struct Gated {
        const char *func, *expr;
        std::function<void()> call;
    } gated[] = {
        {"tpu_bdc_int_vc_sub", "((dst_dtype) & 0x1)",
         [] { tpu_bdc_int_vc_sub(kR, kA, kB, 1, 1, 1, 1, DT_UINT8, DT_UINT8, DT_UINT8, false); }},
        {"tpu_bdc_int_vc_add", "((dst_dtype) & 0x1) == (((src0_dtype) & 0x1) | ((src1_dtype) & 0x1))",
         [] { tpu_bdc_int_vc_add(kR, kA, kB, 1, 1, 1, 1, DT_UINT8, DT_INT8, DT_UINT8, false); }},
        {"tpu_bdc_int_vc_mul", "tpu_is_data_type_int(dst_dtype)",
         [] { tpu_bdc_int_vc_mul(kR, kA, kB, 1, 1, 1, 1, DT_FP32, DT_INT8, DT_INT8, false); }},
        {"tpu_bdc_int_vc_add", "tpu_is_data_type_int(src0_dtype)",
         [] { tpu_bdc_int_vc_add(kR, kA, kB, 1, 1, 1, 1, DT_INT8, DT_FP16, DT_INT8, false); }},
        {"tpu_bdc_int_vc_add", "tpu_is_data_type_int(src1_dtype)",
         [] { tpu_bdc_int_vc_add(kR, kA, kB, 1, 1, 1, 1, DT_INT8, DT_INT8, DT_BFP16, false); }},
        {"tpu_bdc_fp_vc_mul", "tpu_is_data_type_fp(dtype)",
         [] { tpu_bdc_fp_vc_mul(kR, kA, kB, 1, 1, 1, 1, DT_INT16); }},
        {"tpu_bdc_vc_greater", "tpu_data_type_bits(src_dtype) >= tpu_data_type_bits(dst_dtype)",
         [] { tpu_bdc_vc_greater(kR, kA, kB, sc(1), 1, 1, 1, 1, DT_INT32, DT_INT8); }},
        {"tpu_bdc_vc_less", "tpu_data_type_bits(src_dtype) >= tpu_data_type_bits(dst_dtype)",
         [] { tpu_bdc_vc_greater_equal(kR, kA, kB, sc(1), 1, 1, 1, 1, DT_INT16, DT_INT8); }},
    };
    for (const Gated &g : gated)
        EXPECT_EXIT(QK_DEATH(g.call()), testing::ExitedWithCode(233), request_re(g.func, g.expr))
            << g.func << " " << g.expr;
    // The encoder refuses src1 and dst in different lanes and a zero width.
    const char *enc = "qet9k/firmware_base/src/atomic/atomic_vector_correlation_gen_cmd";
    // These two checks sit below the interface functions and exit with 255 instead of 233. Here
    // the result is in lane 5 while kB is in lane 4.
    EXPECT_EXIT(QK_DEATH(tpu_bdc_vc_min(L(5, 0), kA, kB, 1, 1, 1, 1, DT_INT8)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(enc, "atomic_vector_correlation_gen_cmd", "[0-9]+",
                                   "B_addr / (1<<18) == R_addr / (1<<18)", "none."));
    // The last length argument before the types is the width of src1, the B_w of the message; 0
    // falls outside its range of 1 to 65535.
    EXPECT_EXIT(QK_DEATH(tpu_bdc_vc_not_equal(kR, kA, kB, sc(1), 1, 1, 1, 0, DT_INT8, DT_INT8)),
                testing::ExitedWithCode(255),
                qk_test::assert_re(enc, "atomic_vector_correlation_gen_cmd", "[0-9]+",
                                   "B_w > 0 && B_w < 65536", "none."));
}

}  // namespace

}  // namespace kernel_tpu_bdc_vc_test
