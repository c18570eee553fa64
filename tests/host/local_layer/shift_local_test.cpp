// The shift local kernels on the local-kernel road: binary shift of two
// tensors with broadcast and of a tensor and a constant, the result type and
// place, arithmetic shift by a constant and by a per-channel tensor,
// multiply-shift, zero extents and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/local_layer/local_kernel_road.h"
#include "nodechip_binary.h"
#include "nodechip_shift.h"

namespace host_local_layer_shift_local_test {

namespace {

using namespace qk_local_test;

// A, B and the result start 0x2000 bytes apart, the work area 0x4000 after the result. The
// 65600-channel test cannot use kR, because its input alone covers 0x10040 bytes of a lane; it
// places its result at 0x20000.
constexpr local_addr_t kA = L(0, 0x0000), kB = L(0, 0x2000), kR = L(0, 0x4000);
constexpr local_addr_t kWork = L(0, 0x8000);
constexpr uint32_t kWorkEnd = 0x10000;

// Starts at 9 - 128 = -119 and steps by seed modulo 256. With an odd seed, as in the calls here,
// 256 values pass before one repeats.
std::vector<int8_t> s8_values(int count, int seed) {
    std::vector<int8_t> v(count);
    for (int i = 0; i < count; i++) v[i] = (int8_t)((i * seed + 9) % 256 - 128);
    return v;
}

using BinaryShift = LocalRoad;

TEST_F(BinaryShift, SignedDifferenceIntoUint8GoesThroughTheWorkArea) {
    const dim4 as = {2, 1, 3, 4}, bs = {2, 5, 3, 4}, rs = {2, 5, 3, 4};
    // Differences of two signed bytes run from -255 to 255, too wide for either 8-bit type. They
    // therefore have to be formed in 16 bits before the cast to DT_UINT8.
    const std::vector<int8_t> av = s8_values(24, 31), bv = s8_values(120, 57);
    Case c{{input(kA, as, DT_INT8, av), input(kB, bs, DT_INT8, bv)}, {output(kR, rs, DT_UINT8)}};
    c.work = {{kWork, kWorkEnd}};
    c.record = true;
    c.kernel = [&] {
        nodechip_binary_shift_local(kA, kB, kR, kWork, &as, &bs, BINARY_SUB, 1, 0, 0, 0, 0, 0,
                                    DT_INT8, DT_INT8, DT_UINT8, RM_HALF_UP, true);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    // The lane broadcast of A, then per batch the difference in the work
    // area as DT_INT16 and its cast into the output.
    ASSERT_EQ(c.cmds.size(), 5u);
    // Command 0 is the broadcast, so batch j owns commands 1 + 2j and 2 + 2j. Both batches write
    // their difference to the same kWork address, which works only because each cast comes before
    // the next batch's difference.
    for (int j = 0; j < 2; j++) {
        const Cmd &sub = c.cmds[1 + 2 * j], &cast = c.cmds[2 + 2 * j];
        EXPECT_EQ(sub.f(AR_R_ADDR), kWork);
        EXPECT_EQ(sub.f(AR_R_PREC), (uint64_t)(DT_INT16 >> 1));
        EXPECT_EQ(sub.f(AR_A_ADDR), kA + j * 64u);  // A's aligned n stride: 64 INT8 elements
        EXPECT_EQ(cast.f(BD_EU_TYPE), (uint64_t)AR_DATA_CONVERT);
        EXPECT_EQ(cast.f(AR_R_ADDR), kR + j * 64u);
    }
    int zeros = 0;
    for (int i = 0; i < 120; i++) {
        // A has a single channel, so its index leaves the channel out. Element 75 of B is batch 1,
        // channel 1, position 3, and pairs with element 12 + 3 = 15 of A.
        const int n = i / 60, hw = i % 12;
        const int64_t want = sat(half_up((int64_t)av[n * 12 + hw] - bv[i], 1), 0, 255);
        ASSERT_EQ(c.out().as<uint8_t>()[i], want) << i;
        zeros += want == 0;
    }
    // Makes sure the data reaches the lower end of DT_UINT8, where negative differences are
    // clamped to 0.
    EXPECT_GT(zeros, 0);
}

TEST_F(BinaryShift, UnsignedSumIntoInt16IsFormedInTheOutputAndCastInPlace) {
    const dim4 s = {1, 3, 2, 5};
    std::vector<uint8_t> av(30), bv(30);
    // The sums are 250 + 8i up to i = 28, so they reach 474 and would not fit in 8 bits; halved,
    // that one gives 237. At i = 29 the first operand wraps to 5.
    for (int i = 0; i < 30; i++) av[i] = (uint8_t)(i * 9), bv[i] = (uint8_t)(250 - i);
    // No work range is declared, so the case also fails if the kernel writes to kWork. Both
    // commands must work in the output itself, first as the 16-bit sum and then as the cast in
    // place.
    Case c{{input(kA, s, DT_UINT8, av), input(kB, s, DT_UINT8, bv)}, {output(kR, s, DT_INT16)}};
    c.record = true;
    c.kernel = [&] {
        nodechip_binary_shift_local(kA, kB, kR, kWork, &s, &s, BINARY_ADD, 1, 0, 0, 0, 0, 0,
                                    DT_UINT8, DT_UINT8, DT_INT16, RM_HALF_UP, true);
    };
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    ASSERT_EQ(c.cmds.size(), 2u);
    EXPECT_EQ(c.cmds[0].f(AR_R_ADDR), kR);
    EXPECT_EQ(c.cmds[0].f(AR_R_PREC), (uint64_t)(DT_UINT16 >> 1));
    EXPECT_EQ(c.cmds[1].f(BD_EU_TYPE), (uint64_t)AR_DATA_CONVERT);
    EXPECT_EQ(c.cmds[1].f(AR_A_ADDR), kR);
    EXPECT_EQ(c.cmds[1].f(AR_R_ADDR), kR);
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(c.out().as<int16_t>()[i], half_up(av[i] + bv[i], 1)) << i;
}

TEST_F(BinaryShift, ConstantOperand) {
    const dim4 s = {2, 3, 2, 5};
    const std::vector<int8_t> av = s8_values(60, 41);
    struct const_case {
        const char *name;
        int code, inversed, C;
        int64_t (*ref)(int64_t a, int64_t c);
    };
    // The first element of A is -119, which shows the clamp: C - A is 139 and gives 127, A - C is
    // -139 and gives -128, A + C is -126 and fits, A x C is -357 and gives -128. The inversed flag
    // alone tells C - A from A - C.
    const const_case cases[] = {
        {"C - A", BINARY_SUB, 1, 20, [](int64_t a, int64_t c) { return c - a; }},
        {"A - C", BINARY_SUB, 0, 20, [](int64_t a, int64_t c) { return a - c; }},
        {"A + C", BINARY_ADD, 0, -7, [](int64_t a, int64_t c) { return a + c; }},
        {"A x C", BINARY_MUL, 0, 3, [](int64_t a, int64_t c) { return a * c; }},
    };
    for (const const_case &k : cases) {
        Case c{{input(kA, s, DT_INT8, av)}, {output(kR, s, DT_INT8)}};
        c.kernel = [&] {
            // The constant form has no second tensor, so address 0 and a null shape are passed for
            // B. The 1 after the zero shift selects the constant, and k.C follows it.
            nodechip_binary_shift_local(kA, 0, kR, kWork, &s, nullptr, k.code, 0, 1, k.C, 0, 0,
                                        k.inversed, DT_INT8, DT_INT8, DT_INT8, RM_HALF_UP, true);
        };
        ASSERT_TRUE(run(c)) << k.name;
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        for (int i = 0; i < 60; i++)
            ASSERT_EQ(c.out().as<int8_t>()[i], sat(k.ref(av[i], k.C), -128, 127))
                << k.name << " at " << i;
    }
}

TEST_F(BinaryShift, ConstantOperandRunsInChunksOf65535Channels) {
    // 65600 channels of one INT8 element: the kernel works on the pattern
    // bytes already in the lanes; the result is read from local memory.
    const dim4 s = {1, 65600, 1, 1};
    const local_addr_t R = L(0, 0x20000);
    Case c;
    c.record = true;
    c.kernel = [&] {
        nodechip_binary_shift_local(kA, 0, R, kWork, &s, nullptr, BINARY_ADD, 0, 1, 5, 0, 0, 0,
                                    DT_INT8, DT_INT8, DT_INT8, RM_HALF_UP, true);
    };
    // 65600 channels over 64 lanes make 1025 rows of 64 bytes. The result is declared as a work
    // range because the case lists no output tensor.
    c.work = {{0x20000, 0x20000 + 1025 * 64}};
    ASSERT_TRUE(run(c));
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    ASSERT_EQ(c.cmds.size(), 2u);
    // The second command gets the remaining 65600 - 65535 = 65 channels.
    EXPECT_EQ(c.cmds[0].f(AR_C), 65535u);
    EXPECT_EQ(c.cmds[1].f(AR_C), 65u);
    // Channel 65535 sits in lane 63, row 1023.
    EXPECT_EQ(c.cmds[1].f(AR_A_ADDR), L(63, 1023 * 64));
    // The split falls inside a row, so the second chunk starts in lane 63, and its address has to
    // carry the lane as well as the row offset.
    EXPECT_EQ(c.cmds[1].f(AR_R_ADDR), L(63, 0x20000 + 1023 * 64));
    for (int k = 0; k < 65600; k++) {
        // Channel k is in lane k % 64 at row k / 64, so this walk also crosses the border between
        // the two chunks.
        const uint8_t got = qk_move_test::lane_bytes(k % 64, 0x20000 + (k / 64) * 64, 1)[0];
        ASSERT_EQ(got, kPattern + 5) << k;
    }
}

TEST_F(BinaryShift, OtherCodesAndZeroExtentsIssueNothing) {
    const dim4 s = {1, 3, 2, 5}, z = {1, 0, 2, 5};
    const int zero_shape[2] = {0, 3};
    Case c;
    c.kernel = [&] {
        // These codes must be ignored in both forms, with a tensor as second operand and with a
        // constant.
        for (int code : {3, 4, -1, 10001}) {
            nodechip_binary_shift_local(kA, kB, kR, kWork, &s, &s, code, 0, 0, 0, 0, 0, 0, DT_INT8,
                                        DT_INT8, DT_INT8, RM_HALF_UP, true);
            nodechip_binary_shift_local(kA, kB, kR, kWork, &s, &s, code, 0, 1, 0, 0, 0, 0, DT_INT8,
                                        DT_INT8, DT_INT8, RM_HALF_UP, true);
        }
        // Here 0 channels meet 3, which is no valid broadcast pair. The run must still succeed, so
        // the kernel has to return on an empty shape without refusing it.
        nodechip_binary_shift_local(kA, kB, kR, kWork, &z, &s, 0, 0, 0, 0, 0, 0, 0, DT_INT8,
                                    DT_INT8, DT_INT8, RM_HALF_UP, true);
        nodechip_binary_shift_local(kA, kB, kR, kWork, &s, &z, 0, 0, 0, 0, 0, 0, 0, DT_INT8,
                                    DT_INT8, DT_INT8, RM_HALF_UP, true);
        nodechip_binary_shift_local(kA, kB, kR, kWork, &z, &z, 0, 0, 1, 0, 0, 0, 0, DT_INT8,
                                    DT_INT8, DT_INT8, RM_HALF_UP, true);
        nodechip_arithmetic_shift_local(kA, kB, kR, kWork, zero_shape, 2, 0, 1, DT_INT8, DT_INT8,
                                        DT_INT8, QK_RM_HALF_UP);
        nodechip_mulshift_fix8b_local(kA, kWork, kR, &z, 3, 1, DT_INT8, DT_INT8, DT_INT8,
                                      RM_HALF_UP);
        const dim4 zn = {0, 3, 2, 5};
        nodechip_const_binary_fp_local(kA, kR, &zn, 0, 0, DT_FP32, 1.0f, 0, 1);
        nodechip_const_binary_fix8b_local(kA, kR, kWork, &zn, 0, 3, 1, 0, 0, DT_INT8, DT_INT8,
                                          DT_INT8, 1, 0);
        nodechip_bcbinary_fix8b_local(kA, kB, kR, kWork, &zn, &s, 0, 0, 3, 3, 0, DT_INT8, DT_INT8,
                                      DT_INT8, 0, 0, 1, 0);
    };
    ASSERT_TRUE(run(c));
    // One count covers all the calls above, so a single command from any of them fails the test.
    EXPECT_EQ(c.bd_commands, 0u);
    EXPECT_EQ(c.changed_outside, 0u);
}

using BinaryShiftDeathTest = LocalRoad;

TEST_F(BinaryShiftDeathTest, BroadcastRefusals) {
    // Where two extents differ, the smaller must be 1. Each of the other shapes differs from s in
    // one dimension only, so one condition fails per row: channels 2 against 3 on either side,
    // height 2 against 3 in A, width 2 against 4 in B.
    const dim4 s = {1, 2, 3, 4}, c3 = {1, 3, 3, 4}, h2 = {1, 2, 2, 4}, w2 = {1, 2, 3, 2};
    struct refusal {
        // The text must match what the failed check prints, so it has to be updated together with
        // the kernel when these checks move.
        const char *line;
        const dim4 *a, *b;
        const char *expr;
    };
    const refusal cases[] = {
        {"170", &s, &c3, "ina_shape.c == 1 && \"broadcast shape must be 1\""},
        {"196", &c3, &s, "inb_shape.c == 1 && \"broadcast shape must be 1\""},
        {"218", &h2, &s, "((int*)&ina_shape)[i] == 1 && \"broadcast shape must be 1\""},
        {"223", &s, &w2, "((int*)&inb_shape)[i] == 1 && \"broadcast shape must be 1\""},
    };
    for (const refusal &r : cases) {
        Case c;
        c.kernel = [&] {
            nodechip_binary_shift_local(kA, kB, kR, kWork, r.a, r.b, 0, 0, 0, 0, 0, 0, 0, DT_INT8,
                                        DT_INT8, DT_INT8, RM_HALF_UP, true);
        };
        EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                    qk_test::request_re("firmware_core/src/local_layer/nodechip_binary_shift_local",
                                        "nodechip_binary_shift_tensor_local", r.line, r.expr)
                        .substr(1))
            << r.line;
    }
}

// ---- arithmetic shift -------------------------------------------------------------------

using ArithmeticShift = LocalRoad;

TEST_F(ArithmeticShift, ByAConstantAndByAShiftPerChannel) {
    // The shape folds (2, 3, 2, 2, 3) to (2, 3, 2, 6).
    const int shape[5] = {2, 3, 2, 2, 3};
    const dim4 s = {2, 3, 2, 6}, per_channel = {1, 3, 1, 1};
    std::vector<int8_t> av = s8_values(72, 23);
    // Shifted right by 2, these are 1.75, -1.75, 1.5 and -1.5. The last two are ties, and rounding
    // half away from zero takes all four to 2 or -2.
    av[0] = 7, av[1] = -7, av[2] = 6, av[3] = -6;
    const std::vector<int8_t> shifts = {-2, 1, -3};
    struct shift_case {
        const char *name;
        int tensor;
        data_type_t r_dt;
    };
    // The per-channel case needs the wider output, because its shift of 1 doubles the input and
    // can reach -256. The constant case only shifts right, so its results fit in DT_INT8.
    const shift_case cases[] = {{"constant -2", 0, DT_INT8}, {"per channel", 1, DT_INT16}};
    for (const shift_case &k : cases) {
        Case c{{input(kA, s, DT_INT8, av), input(kB, per_channel, DT_INT8, shifts, true)},
               {output(kR, s, k.r_dt)}};
        c.work = {{kWork, kWorkEnd}};
        c.kernel = [&] {
            nodechip_arithmetic_shift_local(kA, kB, kR, kWork, shape, 5, k.tensor, -2, DT_INT8,
                                            DT_INT8, k.r_dt, QK_RM_HALF_AWAY_FROM_ZERO);
        };
        ASSERT_TRUE(run(c)) << k.name;
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        for (int i = 0; i < 72; i++) {
            // A channel holds 12 elements, so i / 12 counts channels across batches and the modulo
            // removes the batch: element 40 is channel 0 of batch 1 and shifts by -2. A negative
            // shift goes right with rounding, others multiply by a power of two.
            const int sh = k.tensor ? shifts[(i / 12) % 3] : -2;
            const int64_t v = sh >= 0 ? (int64_t)av[i] * (1 << sh) : half_away(av[i], -sh);
            const int64_t got =
                k.r_dt == DT_INT8 ? c.out().as<int8_t>()[i] : c.out().as<int16_t>()[i];
            ASSERT_EQ(got, k.r_dt == DT_INT8 ? sat(v, -128, 127) : v) << k.name << " at " << i;
        }
        // Repeats the two results as constants, which do not depend on half_away.
        if (!k.tensor) {
            EXPECT_EQ(c.out().as<int8_t>()[0], 2);
            EXPECT_EQ(c.out().as<int8_t>()[1], -2);
        }
    }
}

using ArithmeticShiftDeathTest = LocalRoad;

TEST_F(ArithmeticShiftDeathTest, RoundingCodeOutsideTheConvertedSet) {
    const int shape[4] = {1, 2, 3, 4};
    Case c;
    c.kernel = [&] {
        // Code 4 has to be cast because it is passed as a qk_round_mode_t. The refusal comes from
        // tpu_round_mode_convert, so the expected text names that function and its header, not the
        // shift kernel.
        nodechip_arithmetic_shift_local(kA, kB, kR, kWork, shape, 4, 0, -2, DT_INT8, DT_INT8,
                                        DT_INT8, (qk_round_mode_t)4);
    };
    EXPECT_EXIT(QK_DEATH(run(c)), testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_round_mode_convert", "56", "0")
                    .substr(1));
}

// ---- multiply-shift ---------------------------------------------------------------------

using MulShift = LocalRoad;

TEST_F(MulShift, ProductSaturatesToEightBitsBeforeWidening) {
    const dim4 s = {1, 2, 3, 4};
    std::vector<int8_t> av = s8_values(24, 19);
    // 100 x 3 = 300 lies beyond both 8-bit ranges. It gives 127 for DT_INT16 with no shift, 150
    // clamped to 127 for DT_INT8 with shift 1, and 255 for DT_UINT8.
    av[0] = 100;
    struct mulshift_case {
        const char *name;
        data_type_t r_dt;
        int rshift;
        uint32_t commands;
    };
    const mulshift_case cases[] = {{"into int16", DT_INT16, 0, 2},
                                   {"into int8, shift 1", DT_INT8, 1, 1},
                                   {"into uint8 through 16 bits", DT_UINT8, 0, 2}};
    for (const mulshift_case &k : cases) {
        Case c{{input(kA, s, DT_INT8, av)}, {output(kR, s, k.r_dt)}};
        c.work = {{kWork, kWorkEnd}};
        c.kernel = [&] {
            // This kernel takes the work address before the result address, the reverse of the
            // other shift kernels tested here. The 3 after the shape is the multiplier.
            nodechip_mulshift_fix8b_local(kA, kWork, kR, &s, 3, k.rshift, DT_INT8, DT_INT8, k.r_dt,
                                          RM_HALF_UP);
        };
        ASSERT_TRUE(run(c)) << k.name;
        EXPECT_EQ(c.bd_commands, k.commands) << k.name;
        EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
        for (int i = 0; i < 24; i++) {
            const int64_t p = half_up((int64_t)av[i] * 3, k.rshift);
            // A DT_INT16 result is clamped to -128 to 127 as well, because the product saturates
            // to signed 8 bits before it is widened. Only DT_UINT8 keeps products from 128 to 255,
            // and it turns negative ones into 0.
            const int64_t want = k.r_dt == DT_UINT8 ? sat(p, 0, 255) : sat(p, -128, 127);
            const int64_t got = k.r_dt == DT_INT16  ? c.out().as<int16_t>()[i]
                                : k.r_dt == DT_INT8 ? c.out().as<int8_t>()[i]
                                                    : c.out().as<uint8_t>()[i];
            ASSERT_EQ(got, want) << k.name << " at " << i;
        }
        if (k.r_dt == DT_INT16) {
            EXPECT_EQ(c.out().as<int16_t>()[0], 127);
        }
    }
}

}  // namespace

}  // namespace host_local_layer_shift_local_test
