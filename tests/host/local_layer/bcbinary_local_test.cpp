// The broadcast binary local kernels on the local-kernel road: float
// operations over every code and type with channel, h and w broadcast, the n
// blocks, the integer kernel's shift placement, pre-scaling, result type and
// rounding, and their refusals.
// labels: memory threads
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/local_layer/local_float_values.h"
#include "host/local_layer/local_kernel_road.h"
#include "nodechip_binary.h"
#include "qet9k/cmodel/conv_test_util.h"

namespace host_local_layer_bcbinary_local_test {

namespace {

using namespace qk_local_test;
using conv_test::bf_round;
using conv_test::bf_to;
using conv_test::f16_of;
using conv_test::f16_to;
using conv_test::fbits;

// Operands and result sit 0x2000 bytes apart in local memory. The largest tensors here take 256
// bytes of a lane, for instance two FP32 batches of 20 elements rounded up to 32, so a kernel that
// writes past its result shows up as a change outside it rather than as a damaged operand.
constexpr local_addr_t kA = L(0, 0x0000), kB = L(0, 0x2000), kR = L(0, 0x4000);
// Only the integer kernel takes a work buffer; its tests announce the range from here to kWorkEnd
// through Case::work.
constexpr local_addr_t kWork = L(0, 0x8000);
constexpr int kWorkEnd = 0x10000;
// The two paths go into the patterns that the death tests match against a refused check, so they
// must follow the kernel sources if those move.
const char *const kFpPath = "firmware_core/src/local_layer/nodechip_bcbinary_local";
const char *const kIntPath = "firmware_core/src/local_layer/nodechip_bcbinary_fix8b_local";

// ---- float references -------------------------------------------------------------

// The reference of one code on two values of the type, rounded to the type.
float fp_ref(int code, float a, float b, data_type_t dt) {
    // Sums, differences, products and quotients are rounded to the type. Maximum, minimum and the
    // comparisons are not, because they return an operand that is already exact in the type, or 0
    // or 1.
    switch (code) {
    case BINARY_ADD: return round_to(a + b, dt);
    case BINARY_SUB: return round_to(a - b, dt);
    case BINARY_MUL: return round_to(a * b, dt);
    case BINARY_DIV: return round_to(a / b, dt);
    case BINARY_MAX: return a > b ? a : b;
    case BINARY_MIN: return a < b ? a : b;
    case BINARY_GT: return a > b ? 1.0f : 0.0f;
    case BINARY_GE: return a >= b ? 1.0f : 0.0f;
    case BINARY_LT: return a < b ? 1.0f : 0.0f;
    case BINARY_LE: return a <= b ? 1.0f : 0.0f;
    case BINARY_EQ: return a == b ? 1.0f : 0.0f;
    case BINARY_NE: return a != b ? 1.0f : 0.0f;
    // Any code not listed above lands here and is treated as the squared difference, so callers
    // must pass known codes only.
    default: {
        // The difference is rounded before it is squared, and the square is rounded again. For 7.5
        // and -1.25 the difference 8.75 is exact in all three types; its square 76.5625 is still
        // exact in FP16 but becomes 76.5 in BF16. Rounding just once at the end could differ from
        // a two-step result in the last bit.
        const float d = round_to(a - b, dt);
        return round_to(d * d, dt);
    }
    }
}

// A (2, 1, 4, 1) and B (2, 3, 1, 5): values exact in all three types, some
// shared so that every comparison holds somewhere.
const std::vector<float> kAv = {-2.0f, 1.5f, 0.75f, 3.0f, 4.0f, -0.75f, 2.25f, 7.5f};
// Fills B's 2 * 3 * 1 * 5 = 30 elements. The step 3 shares no factor with 8, so eight successive
// elements go through the whole set: -2, 3, 2, 1.5, -1.25, 5, 0.75, 4. The set has no zero, which
// keeps the division finite.
std::vector<float> b_values() {
    const float set[] = {-2.0f, 1.5f, 0.75f, 3.0f, -1.25f, 4.0f, 2.0f, 5.0f};
    std::vector<float> v(30);
    for (int i = 0; i < 30; i++) v[i] = set[(i * 3) % 8];
    return v;
}
// A is broadcast along c and w, B along h, and n is equal in both, so one call covers broadcasts
// on both sides. The output has 120 elements.
constexpr dim4 kAshape = {2, 1, 4, 1}, kBshape = {2, 3, 1, 5}, kOut = {2, 3, 4, 5};

// Builds the standard case: both operands loaded, one output of the full shape, and a kernel call
// that can be run later. Tests change the code, type, relu flag and limit, and may set further
// fields such as record before they run it.
Case fp_case(int code, data_type_t dt, int relu = 0, float limit = 0.0f) {
    Case c{{fp_input(kA, kAshape, dt, kAv), fp_input(kB, kBshape, dt, b_values())},
           {output(kR, kOut, dt)}};
    // The lambda outlives this function, so it copies the parameters. The shape pointers stay
    // valid because the shapes are objects at namespace scope.
    c.kernel = [=] {
        // The two zeros after the type say that the operands have the aligned layout; the n-block
        // test sets the first of them for a compact A.
        nodechip_bcbinary_fp_local(kA, kB, kR, &kAshape, &kBshape, code, limit, dt, 0, 0, relu);
    };
    return c;
}

// Used in failure messages only; whatever is neither FP32 nor FP16 is printed as BF16.
const char *type_name(data_type_t dt) {
    return dt == DT_FP32 ? "FP32" : dt == DT_FP16 ? "FP16" : "BF16";
}

using FpBroadcast = LocalRoad;

// Runs the standard case once for each pair of code and type and compares all 120 results with
// fp_ref. The quotient gets a tolerance, the other codes must agree bit for bit.
TEST_F(FpBroadcast, EveryCodeAndTypeMatchesTheReference) {
    const std::vector<float> bv = b_values();
    const int codes[] = {BINARY_ADD, BINARY_SUB, BINARY_MUL, BINARY_DIV, BINARY_MAX,
                         BINARY_MIN, BINARY_GT,  BINARY_GE,  BINARY_LT,  BINARY_LE,
                         BINARY_EQ,  BINARY_NE,  BINARY_SQUARED_DIFF};
    for (data_type_t dt : {DT_FP32, DT_FP16, DT_BFP16}) {
        for (int code : codes) {
            if (code == BINARY_DIV && dt != DT_FP32) continue;  // FP32 only: see the death test
            Case c = fp_case(code, dt);
            ASSERT_TRUE(run(c));
            EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
            // Counts results equal to 1, which is what a true comparison yields. It is evaluated
            // for the comparison codes only.
            int ones = 0;
            for (int n = 0; n < 2; n++)
                for (int ch = 0; ch < 3; ch++)
                    for (int h = 0; h < 4; h++)
                        for (int w = 0; w < 5; w++) {
                            // Flat position in n, c, h, w order. The last element has n 1, ch 2, h
                            // 3, w 4 and gives ((1 * 3 + 2) * 4 + 3) * 5 + 4 = 119.
                            const size_t i = ((n * 3 + ch) * 4 + h) * 5 + w;
                            // The broadcast axes drop out of each operand's index: A ignores ch
                            // and w, B ignores h. At output 119 this reads kAv[7] = 7.5 and bv[29]
                            // = 5, whose sum is 12.5.
                            const float a = kAv[n * 4 + h], b = bv[n * 15 + ch * 5 + w];
                            const float got = fp_at(c.out(), i), want = fp_ref(code, a, b, dt);
                            if (code == BINARY_DIV) {
                                // An iterated reciprocal: a few units in the last place.
                                EXPECT_NEAR(got, want, std::fabs(want) * 4e-7f)
                                    << a << " / " << b;
                                continue;
                            }
                            // Comparing bits is stricter than comparing floats, since +0 and -0
                            // are equal as floats but have different bits.
                            ASSERT_EQ(to_bits(got, dt), to_bits(want, dt))
                                << type_name(dt) << " code " << code << " at " << i << ": " << a
                                << ", " << b;
                            ones += got == 1.0f;
                        }
            // This relies on the comparison codes forming one run from BINARY_GT to BINARY_NE with
            // no arithmetic code among them. The two bounds guard the data: a relation that is
            // true for all 120 pairs or for none would prove little.
            if (code >= BINARY_GT && code <= BINARY_NE) {
                EXPECT_GT(ones, 0) << code;  // the relation holds somewhere ...
                EXPECT_LT(ones, 120) << code;  // ... and fails somewhere
            }
        }
    }
}

// Looks at how the broadcast is done, not at its values: A has a single channel in lane 0, and the
// other lanes that compute a channel need a copy at the same offset before the add.
TEST_F(FpBroadcast, ChannelBroadcastFillsTheFollowingLanesAtTheOperandsOffset) {
    Case c = fp_case(BINARY_ADD, DT_FP32);
    // Without this flag the test could not look at the single commands in c.cmds below.
    c.record = true;
    ASSERT_TRUE(run(c));
    // A's aligned rows: 2 batches of 16 FP32 elements (64 bytes) each.
    const std::vector<uint8_t> lane0 = qk_move_test::lane_bytes(0, 0, 128);
    EXPECT_EQ(qk_move_test::lane_bytes(1, 0, 128), lane0);
    // The output has three channels, so the copies must stop at lane 2; lane 3 still has to hold
    // the fill pattern.
    EXPECT_EQ(qk_move_test::lane_bytes(2, 0, 128), lane0);
    EXPECT_EQ(qk_move_test::lane_bytes(3, 0, 128), std::vector<uint8_t>(128, kPattern));
    // The lane broadcast, then one add reading A with c and w strides 0 and
    // B with h stride 0.
    ASSERT_EQ(c.cmds.size(), 2u);
    EXPECT_EQ(c.cmds[0].f(BD_FUNC_F), (uint64_t)BD_TRANS_BC);
    EXPECT_EQ(c.cmds[1].f(BD_FUNC_F), (uint64_t)BD_AR);
    EXPECT_EQ(c.cmds[1].f(BD_EU_TYPE), (uint64_t)AR_ADD);
    // Stride 0 makes the operation read the same element again along that axis, so h and w need no
    // copies. A's h stride is 1 because its rows are one element wide.
    const dim4 as = c.cmds[1].strides(AR_A_STRIDES), bs = c.cmds[1].strides(AR_B_STRIDES);
    EXPECT_EQ(as.c, 0);
    EXPECT_EQ(as.w, 0);
    EXPECT_EQ(as.h, 1);
    EXPECT_EQ(bs.h, 0);
    EXPECT_EQ(bs.w, 1);
    // Both commands belong to the BD engine. The lane copy must not go through GDMA, which the
    // zero count below checks.
    EXPECT_EQ(c.bd_commands, 2u);
    EXPECT_EQ(c.gdma_commands, 0u);
}

// A sum is first raised to 0 and then, if the limit is positive, lowered to it. Limits of 0 and -1
// both mean that there is no upper bound.
TEST_F(FpBroadcast, ReluAndUpperLimit) {
    const std::vector<float> bv = b_values();
    struct relu_case {
        float limit;
        float lo, hi;  // bounds of the result
    };
    // In the two cases without a limit, 100 is merely out of reach: the largest sum the data could
    // give is 7.5 + 5 = 12.5.
    const relu_case cases[] = {{6.0f, 0.0f, 6.0f}, {0.0f, 0.0f, 100.0f}, {-1.0f, 0.0f, 100.0f}};
    for (const relu_case &rc : cases) {
        Case c = fp_case(BINARY_ADD, DT_FP32, 1, rc.limit);
        ASSERT_TRUE(run(c));
        bool above_six = false;
        for (size_t i = 0; i < c.out().count(); i++) {
            // Takes the flat index apart again, the reverse of the formula in the test above: 119
            // gives w 4, h 3, ch 2, n 1.
            const int w = i % 5, h = (i / 5) % 4, ch = (i / 20) % 3, n = (int)i / 60;
            float want = kAv[n * 4 + h] + bv[n * 15 + ch * 5 + w];
            want = std::min(std::max(want, rc.lo), rc.hi);
            ASSERT_EQ(fp_at(c.out(), i), want) << "limit " << rc.limit << " at " << i;
            // want is already clamped here, so with the limit 6 this stays false. In the other
            // cases it has to become true; otherwise the data could not tell an ignored limit from
            // an applied one.
            above_six = above_six || want > 6.0f;
        }
        EXPECT_EQ(above_six, rc.limit <= 0.0f) << rc.limit;
    }
}

// When A has twice as many batches as B, the kernel splits the work into blocks of B's n and reads
// B from its start for each block.
TEST_F(FpBroadcast, NBlocksAndCompactOperands) {
    // A (4, 2, 3, 4) compact, B (2, 2, 3, 4) aligned: two adds of two batches.
    const dim4 as = {4, 2, 3, 4}, bs = {2, 2, 3, 4};
    std::vector<float> av(96), bv(48);
    // The values repeat after 17 elements in A and after 11 in B. Neither divides the block length
    // of 48, so a block read from the wrong place gives different sums. All values are multiples
    // of 0.5 and add exactly.
    for (int i = 0; i < 96; i++) av[i] = (float)(i % 17) - 8.0f;
    for (int i = 0; i < 48; i++) bv[i] = 0.5f * (float)(i % 11);
    Case c{{fp_input(kA, as, DT_FP32, av, true), fp_input(kB, bs, DT_FP32, bv)},
           {output(kR, as, DT_FP32)}};
    // Code 0 is the addition, as the recorded operation type confirms. The 1 after the type marks
    // A as compact, matching the compact flag of its input tensor.
    c.kernel = [&] { nodechip_bcbinary_fp_local(kA, kB, kR, &as, &bs, 0, 0.0f, DT_FP32, 1, 0, 0); };
    c.record = true;
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    ASSERT_EQ(c.cmds.size(), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(c.cmds[i].f(BD_EU_TYPE), (uint64_t)AR_ADD);
        EXPECT_EQ(c.cmds[i].f(AR_N), 2u);
        // The address of B is the same in both commands: the second block reads the same two
        // batches again.
        EXPECT_EQ(c.cmds[i].f(AR_B_ADDR), kB);
    }
    // Block 1 starts at batch 2: A's compact n stride is 12, the output's 16.
    EXPECT_EQ(c.cmds[1].f(AR_A_ADDR), kA + 2 * 12 * 4);
    // A batch has 12 elements per lane, 48 bytes, and alignment rounds that up to 64 bytes or 16
    // elements. Two batches therefore move the result by 128 bytes, but the compact A by only 96.
    EXPECT_EQ(c.cmds[1].f(AR_R_ADDR), kR + 2 * 16 * 4);
    for (int i = 0; i < 96; i++)
        ASSERT_EQ(fp_at(c.out(), i), av[i] + bv[i % 48]) << i;
}

// An extent of 0 in any axis, in the first or the second operand, must end the call before a
// command is issued.
TEST_F(FpBroadcast, ZeroExtentsIssueNothing) {
    for (int dim = 0; dim < 4; dim++) {
        // dim counts through n, c, h and w, which relies on dim4 holding them one after another in
        // that order.
        dim4 as = kAshape;
        (&as.n)[dim] = 0;
        Case c{{}, {output(kR, kOut, DT_FP32)}};
        c.kernel = [&] {
            // Relu is switched on so that its step, too, is shown to be skipped. The second call
            // swaps the operands to cover an empty B.
            nodechip_bcbinary_fp_local(kA, kB, kR, &as, &kBshape, 0, 0.0f, DT_FP32, 0, 0, 1);
            nodechip_bcbinary_fp_local(kA, kB, kR, &kBshape, &as, 0, 0.0f, DT_FP32, 0, 0, 1);
        };
        ASSERT_TRUE(run(c));
        EXPECT_EQ(c.bd_commands, 0u) << dim;
        EXPECT_EQ(c.changed_outside, 0u);
    }
}

// Four batches cannot be made of blocks of three. With checks off the kernel does not stop at the
// check, so it has to leave by itself without computing.
TEST_F(FpBroadcast, NThatIsNoMultipleComputesNothingWithChecksOff) {
    const dim4 as = {4, 2, 3, 4}, bs = {3, 2, 3, 4};
    Case c{{}, {output(kR, as, DT_FP32)}};
    c.kernel = [&] { nodechip_bcbinary_fp_local(kA, kB, kR, &as, &bs, 0, 0.0f, DT_FP32, 0, 0, 1); };
    // Must come before the run. With checks active the same shapes end the process, as the death
    // test below expects.
    forbid_atomic_cmodel_assert();
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 0u);
    // The fill pattern must survive in the whole output, which also rules out a relu over a result
    // that was never computed.
    EXPECT_EQ(c.out().bytes, std::vector<uint8_t>(c.out().size(), kPattern));
}

using FpBroadcastDeathTest = LocalRoad;

TEST_F(FpBroadcastDeathTest, Refusals) {
    // The names give the axis and extent that set a shape apart. c2 serves as the plain (1, 2, 3,
    // 4) partner for the h and c mismatches.
    const dim4 a4 = {4, 2, 3, 4}, b3 = {3, 2, 3, 4}, c2 = {1, 2, 3, 4}, c3 = {1, 3, 3, 4};
    const dim4 h2 = {1, 2, 2, 4}, w2 = {1, 2, 3, 2}, w3 = {1, 2, 3, 3};
    struct refusal {
        const char *line;
        const dim4 *a, *b;
        const char *expr;
    };
    // Where c, h or w differ, the smaller extent must be 1, and the check names the operand that
    // has it. With c 2 against 3 it is A that is refused; with the operands swapped it is B. The
    // line strings are part of the expected message and change with the kernel source.
    const refusal cases[] = {
        {"244", &a4, &b3, "0 && \"N-dim not support broadcast\""},
        {"139", &c2, &c3, "inA_shape.c == 1 && \"broadcast shape must be 1\""},
        {"159", &c3, &c2, "inB_shape.c == 1 && \"broadcast shape must be 1\""},
        {"181", &h2, &c2, "((int*)&inA_shape)[i] == 1 && \"broadcast shape must be 1\""},
        {"186", &w3, &w2, "((int*)&inB_shape)[i] == 1 && \"broadcast shape must be 1\""},
    };
    for (const refusal &r : cases) {
        Case c{{}, {}};
        c.kernel = [&] {
            nodechip_bcbinary_fp_local(kA, kB, kR, r.a, r.b, 0, 0.0f, DT_FP32, 0, 0, 0);
        };
        // The run ends the process, so it takes place in a child that has to exit with code 233
        // and print the matching request.
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(kFpPath, "nodechip_bcbinary_fp_local", r.line, r.expr)
                        .substr(1))
            << r.line;
    }
    // Both shapes are equal here, so no shape check can fire first and the unknown code 5 reaches
    // the choice of the operation.
    Case c{{}, {}};
    c.kernel = [&] {
        nodechip_bcbinary_fp_local(kA, kB, kR, &c2, &c2, 5, 0.0f, DT_FP32, 0, 0, 0);
    };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re(kFpPath, "general_binary_fp", "75",
                                    "0 && \"not supported binary type\"")
                    .substr(1));
}

// The check sits in the division primitive, not in this kernel, hence the other path. The pattern
// accepts any line number there.
TEST_F(FpBroadcastDeathTest, DivisionIsFp32Only) {
    for (data_type_t dt : {DT_FP16, DT_BFP16}) {
        Case c = fp_case(BINARY_DIV, dt);
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re("qet9k/firmware_base/src/kernel/zelk", "tpu_bdc_fp_div",
                                        "[0-9]+", "dtype == DT_FP32")
                        .substr(1))
            << type_name(dt);
    }
}

// ---- integer kernel -------------------------------------------------------------------

Tensor int8_input(local_addr_t addr, dim4 shape, data_type_t dt, const std::vector<int> &v) {
    Tensor t{addr, shape, dt};
    // The cast keeps the low eight bits, so one helper serves signed and unsigned types: -3 is
    // stored as 0xFD, 200 as 0xC8.
    for (int x : v) t.bytes.push_back((uint8_t)x);
    return t;
}
// Reads one element and widens it by the signedness of its type. Anything that is not one byte
// wide is read as two bytes, so only 8-bit and 16-bit tensors may be passed.
int64_t int_at(const Tensor &t, size_t i) {
    const int es = tpu_data_type_size(t.dtype);
    const bool s = tpu_is_data_type_signed(t.dtype);
    if (es == 1) return s ? (int64_t)(int8_t)t.bytes[i] : (int64_t)t.bytes[i];
    int16_t v;
    // Copied because the byte vector holds no int16_t objects; reading it through a cast pointer
    // would break the aliasing rules.
    memcpy(&v, &t.bytes[i * 2], 2);
    return s ? (int64_t)v : (int64_t)(uint16_t)v;
}

// One row of the result test. Shifts go to the right, and limit counts only when relu is set and
// limit is positive.
struct int_case {
    const char *name;
    int code;
    data_type_t a_dt, b_dt, r_dt;
    int a_shift, b_shift, a_mul, b_mul;
    int relu, limit;
};

// The kernel's arithmetic restated: per-operand pre-scaling in 16 bits
// where the shift cannot go into the operation, the operation with the rest
// of the shift, half-up rounding, saturation to the result type, the cast.
int64_t int_ref(const int_case &k, int64_t a, int64_t b) {
    // Every case here has two 8-bit operands.
    int a_pre = k.a_shift, b_pre = k.b_shift, fin = 0;
    // A product can take both shifts at once after multiplying. With shifts 2 and 3, -117 * -117 =
    // 13689 over 32 rounds to 428 and saturates to 127 in DT_INT8. A sum cannot do this, because
    // its operands are scaled by different amounts.
    if (k.code == BINARY_MUL) a_pre = b_pre = 0, fin = k.a_shift + k.b_shift;
    // Rounding happens per operand before the sum. With shifts 2 and 3, 10 becomes 3 and 12
    // becomes 2, which makes 5; unshifted operands with multiplier 1 skip the step.
    if (k.a_mul != 1 || a_pre) a = sat(half_up(a * k.a_mul, a_pre), DT_INT16);
    if (k.b_mul != 1 || b_pre) b = sat(half_up(b * k.b_mul, b_pre), DT_INT16);
    int64_t r = k.code == BINARY_ADD ? a + b : k.code == BINARY_SUB ? a - b : a * b;
    r = sat(half_up(r, fin), DT_INT16);  // 8-bit types widen through 16 bits at most here
    r = sat(r, k.r_dt);
    // An unsigned result needs no maximum with 0, since saturating to its type has already removed
    // negative values.
    if (k.relu && tpu_is_data_type_signed(k.r_dt)) r = std::max<int64_t>(r, 0);
    if (k.relu && k.limit > 0) r = std::min<int64_t>(r, k.limit);
    return r;
}

using IntBroadcast = LocalRoad;

constexpr dim4 kIa = {2, 3, 4, 5}, kIb = {2, 1, 4, 5};

// Both seeds in use, 37 and 53, are odd, so the values do not repeat within 256 elements and
// spread over the whole 8-bit range. The first one is 11, or -117 when signed.
std::vector<int> int_values(int count, int seed, bool is_signed) {
    std::vector<int> v(count);
    for (int i = 0; i < count; i++) {
        const int x = (i * seed + 11) % 256;
        v[i] = is_signed ? x - 128 : x;
    }
    return v;
}

TEST_F(IntBroadcast, ResultsFollowHalfUpRoundingAndSaturation) {
    const int_case cases[] = {
        {"int8 mul, shifts 2 and 3", BINARY_MUL, DT_INT8, DT_INT8, DT_INT8, 2, 3, 1, 1, 0, 0},
        {"int8 add, shifts 2 and 3", BINARY_ADD, DT_INT8, DT_INT8, DT_INT8, 2, 3, 1, 1, 0, 0},
        {"uint8 add, multipliers 3 and 5", BINARY_ADD, DT_UINT8, DT_UINT8, DT_UINT8, 0, 0, 3, 5, 0,
         0},
        {"int8 sub into uint8", BINARY_SUB, DT_INT8, DT_INT8, DT_UINT8, 0, 1, 1, 1, 0, 0},
        {"int8 add into int16, negative multiplier", BINARY_ADD, DT_INT8, DT_UINT8, DT_INT16, 1, 0,
         -2, 1, 0, 0},
        {"int8 mul with relu and limit 20", BINARY_MUL, DT_INT8, DT_INT8, DT_INT8, 1, 1, 1, 1, 1,
         20},
    };
    for (const int_case &k : cases) {
        const bool as = tpu_is_data_type_signed(k.a_dt), bs = tpu_is_data_type_signed(k.b_dt);
        const std::vector<int> av = int_values(120, 37, as), bv = int_values(40, 53, bs);
        Case c{{int8_input(kA, kIa, k.a_dt, av), int8_input(kB, kIb, k.b_dt, bv)},
               {output(kR, kIa, k.r_dt)}};
        c.work = {{kWork, kWorkEnd}};
        c.kernel = [&] {
            nodechip_bcbinary_fix8b_local(kA, kB, kR, kWork, &kIa, &kIb, k.a_shift, k.b_shift,
                                          k.a_mul, k.b_mul, k.code, k.a_dt, k.b_dt, k.r_dt, 0, 0,
                                          k.relu, k.limit);
        };
        ASSERT_TRUE(run(c)) << k.name;
        EXPECT_EQ(c.changed_outside, 0u) << k.name << ": " << c.first_changed;
        for (int i = 0; i < 120; i++) {
            // B has one channel, so its index leaves the channel out: output 75 is n 1, hw 15 and
            // reads bv[35].
            const int n = i / 60, hw = i % 20;
            ASSERT_EQ(int_at(c.out(), i), int_ref(k, av[i], bv[n * 20 + hw]))
                << k.name << " at " << i << ": " << av[i] << ", " << bv[n * 20 + hw];
        }
    }
}

TEST_F(IntBroadcast, ShiftPlacementAndPrescaling) {
    const std::vector<int> av = int_values(120, 37, true), bv = int_values(40, 53, true);
    // Runs the kernel with shifts 2 and 3 and returns its commands. Both operands have the full
    // shape, so no broadcast command gets in among the arithmetic ones.
    auto recorded = [&](int code, data_type_t r_dt) {
        Case c{{int8_input(kA, kIa, DT_INT8, av), int8_input(kB, kIa, DT_INT8, av)},
               {output(kR, kIa, r_dt)}};
        c.work = {{kWork, kWorkEnd}};
        c.record = true;
        c.kernel = [=] {
            nodechip_bcbinary_fix8b_local(kA, kB, kR, kWork, &kIa, &kIa, 2, 3, 1, 1, code,
                                          DT_INT8, DT_INT8, r_dt, 0, 0, 0, 0);
        };
        // An ASSERT macro returns without a value, which a lambda that returns the commands does
        // not allow.
        EXPECT_TRUE(run(c));
        return c.cmds;
    };
    // The product: no pre-scaling, one multiply shifting right by 5.
    std::vector<Cmd> mul = recorded(BINARY_MUL, DT_INT8);
    ASSERT_EQ(mul.size(), 1u);
    // The shift is a signed byte in which negative means right, so -5 is the two shifts 2 + 3
    // together.
    EXPECT_EQ(mul[0].sf(AR_C_ADDR, 8), -5);
    EXPECT_EQ(mul[0].f(AR_R_ADDR), kR);
    // The sum: A, then B behind A's 16-bit copy, then the add.
    std::vector<Cmd> add = recorded(BINARY_ADD, DT_INT8);
    ASSERT_EQ(add.size(), 3u);
    EXPECT_EQ(add[0].f(AR_A_ADDR), kA);
    EXPECT_EQ(add[0].f(AR_R_ADDR), kWork);
    EXPECT_EQ(add[0].sf(AR_C_ADDR, 8), -2);
    EXPECT_EQ(add[1].f(AR_A_ADDR), kB);
    EXPECT_EQ(add[1].f(AR_R_ADDR), kWork + 2 * 32 * 2);  // A: n 2, aligned INT16 n stride 32
    EXPECT_EQ(add[1].sf(AR_C_ADDR, 8), -3);
    EXPECT_EQ(add[2].f(AR_A_ADDR), kWork);
    EXPECT_EQ(add[2].f(AR_B_ADDR), kWork + 128);
    EXPECT_EQ(add[2].f(AR_R_ADDR), kR);
    // A signed sum into DT_UINT8: formed as DT_INT16 in the work buffer, cast.
    std::vector<Cmd> u8 = recorded(BINARY_ADD, DT_UINT8);
    // Two pre-scalings, the sum and the conversion. The sum is written over A's scaled copy, which
    // is no longer needed once it has been read.
    ASSERT_EQ(u8.size(), 4u);
    EXPECT_EQ(u8[2].f(AR_R_ADDR), kWork);
    EXPECT_EQ(u8[2].f(AR_R_PREC), (uint64_t)(DT_INT16 >> 1));
    EXPECT_EQ(u8[3].f(BD_EU_TYPE), (uint64_t)AR_DATA_CONVERT);
    EXPECT_EQ(u8[3].f(AR_A_ADDR), kWork);
    EXPECT_EQ(u8[3].f(AR_R_ADDR), kR);
}

TEST_F(IntBroadcast, AProductShiftOfIntMinWithChecksOffWrapsToItsLowByte) {
    // -INT32_MIN is no int, nor is the sum of two large shifts: the shift
    // field takes the wrapped value's low byte, as it does for every other
    // shift.
    const struct {
        // INT32_MIN negated wraps to itself, low byte 0. INT32_MAX + 1 wraps to the same value.
        // INT32_MAX + 3 wraps to 0x80000002, whose negation 0x7FFFFFFE ends in 0xFE, that is -2.
        int a_rshift, b_rshift, field;
    } cases[] = {{INT32_MIN, 0, 0}, {INT32_MAX, 1, 0}, {INT32_MAX, 3, -2}};
    const std::vector<int> av = int_values(120, 37, true);
    forbid_atomic_cmodel_assert();
    for (const auto &k : cases) {
        Case c{{int8_input(kA, kIa, DT_INT8, av), int8_input(kB, kIa, DT_INT8, av)},
               {output(kR, kIa, DT_INT8)}};
        c.work = {{kWork, kWorkEnd}};
        c.record = true;
        c.kernel = [=] {
            nodechip_bcbinary_fix8b_local(kA, kB, kR, kWork, &kIa, &kIa, k.a_rshift, k.b_rshift,
                                          1, 1, BINARY_MUL, DT_INT8, DT_INT8, DT_INT8, 0, 0, 0, 0);
        };
        EXPECT_TRUE(run(c));
        // With multipliers of 1 a product has no pre-scaling, so the multiply is the only command,
        // whatever the shifts are.
        ASSERT_EQ(c.cmds.size(), 1u);
        EXPECT_EQ(c.cmds[0].sf(AR_C_ADDR, 8), k.field) << k.a_rshift << " " << k.b_rshift;
    }
}

TEST_F(IntBroadcast, UnknownCodesWithChecksOffComputeNothing) {
    const dim4 s = {1, 2, 3, 4};
    Case c{{}, {output(kR, s, DT_UINT8)}};
    c.kernel = [&] {
        // The casts give the list a single element type, without which the loop over a braced list
        // with -1 in it would not compile.
        for (int code : {(int)BINARY_DIV, (int)BINARY_SQUARED_DIFF, -1})
            nodechip_bcbinary_fix8b_local(kA, kB, kR, kWork, &s, &s, 0, 0, 1, 1, code, DT_INT8,
                                          DT_INT8, DT_UINT8, 0, 0, 1, 6);
        // Relu and a limit of 6 are on in both calls, so a clamp issued after the skipped
        // operation would be counted as well.
        for (int code : {5, 9999, -1})
            nodechip_bcbinary_fp_local(kA, kB, kR, &s, &s, code, 6.0f, DT_FP32, 0, 0, 1);
    };
    forbid_atomic_cmodel_assert();
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.bd_commands, 0u);
    EXPECT_EQ(c.out().bytes, std::vector<uint8_t>(c.out().size(), kPattern));
}

using IntBroadcastDeathTest = LocalRoad;

TEST_F(IntBroadcastDeathTest, Refusals) {
    const dim4 s = {1, 2, 3, 4}, c3 = {1, 3, 3, 4}, n2 = {2, 2, 3, 4}, n3 = {3, 2, 3, 4};
    struct refusal {
        // Checks on types and codes are reported by general_binary_int, checks on shapes by the
        // kernel itself.
        const char *func, *line;
        const dim4 *a, *b;
        int code;
        data_type_t b_dt, r_dt;
        const char *expr;
    };
    // A is DT_INT8 in each row, so a DT_UINT8 B is what triggers the first two refusals. Two
    // batches against three meet the same check as h and w here, while the float kernel has a
    // message of its own for n.
    const refusal cases[] = {
        {"general_binary_int", "35", &s, &s, BINARY_GT, DT_UINT8, DT_INT8,
         "A_dtype == B_dtype && \"cmp op input data type must be same\""},
        {"general_binary_int", "51", &s, &s, BINARY_MAX, DT_UINT8, DT_INT8,
         "res_dtype == A_dtype && res_dtype == B_dtype && \"min/max must have same data type\""},
        {"general_binary_int", "63", &s, &s, BINARY_DIV, DT_INT8, DT_INT8,
         "0 && \"not supported binary type\""},
        {"nodechip_bcbinary_fix8b_local", "158", &s, &c3, BINARY_ADD, DT_INT8, DT_INT8,
         "inA_shape.c == 1 && \"broadcast shape must be 1\""},
        {"nodechip_bcbinary_fix8b_local", "202", &c3, &s, BINARY_ADD, DT_INT8, DT_INT8,
         "inB_shape.c == 1 && \"broadcast shape must be 1\""},
        {"nodechip_bcbinary_fix8b_local", "224", &n2, &n3, BINARY_ADD, DT_INT8, DT_INT8,
         "((int*)&inA_shape)[i] == 1 && \"broadcast shape must be 1\""},
        {"nodechip_bcbinary_fix8b_local", "229", &n3, &n2, BINARY_ADD, DT_INT8, DT_INT8,
         "((int*)&inB_shape)[i] == 1 && \"broadcast shape must be 1\""},
    };
    for (const refusal &r : cases) {
        Case c{{}, {}};
        c.kernel = [&] {
            nodechip_bcbinary_fix8b_local(kA, kB, kR, kWork, r.a, r.b, 0, 0, 1, 1, r.code, DT_INT8,
                                          r.b_dt, r.r_dt, 0, 0, 0, 0);
        };
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re(kIntPath, r.func, r.line, r.expr).substr(1))
            << r.line;
    }
}

}  // namespace

}  // namespace host_local_layer_bcbinary_local_test
