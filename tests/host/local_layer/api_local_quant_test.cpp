// The quantisation entries on the local-kernel road: the integer division by
// the value of a shape tensor (global and local entries, with the checks of
// the divisor), float dequantisation and requantisation, integer
// requantisation with its zero-point widths and integer dequantisation,
// against plain references and against their kernels called with the
// arguments they must build.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_local_quant.h"
#include "common/death_helpers.h"
#include "host/fullnet_test_util.h"
#include "host/local_layer/local_adaptor_road.h"
#include "host/local_layer/local_float_values.h"
#include "host/zelk_test_util.h"
#include "nodechip_quant_div.h"
#include "nodechip_requant.h"

namespace host_local_layer_api_local_quant_test {

namespace {

using namespace qk_adaptor_test;

// Operands sit 0x4000 apart from offset 0, and scratch runs from 0x10000 up to 0x40000. The cases
// describe scratch by plain offsets, so they mask kWork with 0x3ffff before pairing it with
// kWorkEnd; keep a new operand clear of both ranges.
constexpr local_addr_t kIn = L(0, 0x0000), kIn1 = L(0, 0x4000), kOut = L(0, 0x8000);
constexpr local_addr_t kWork = L(0, 0x10000);
constexpr uint32_t kWorkEnd = 0x40000;
const char *const kDivPath = "firmware_core/src/local_layer/api_quant_div";

// Repeatable test data between -span and span for a non-negative seed; a negative one could give a
// negative remainder and fall below -span. The product is formed in 64 bits so that it cannot
// overflow for these sizes. With seed 3 and span 1000, element 0 is 13 - 1000 = -987 and element 1
// is 23770 % 2001 - 1000 = 759.
std::vector<int32_t> ints(size_t count, int seed, int span) {
    std::vector<int32_t> v(count);
    for (size_t i = 0; i < count; i++)
        v[i] = (int32_t)(((int64_t)i * seed * 7919 + 13) % (2 * span + 1) - span);
    return v;
}

// x / 2^s rounded half away from zero (s > 0).
int64_t shift_away(int64_t x, int s) { return half_away(x, s); }

// ---- division --------------------------------------------------------------------------

using QuantDivEntry = AdaptorRoad;

// Checked twice: the quotients are compared with a host division, then the entry's commands with
// those of a direct kernel call. The second check also shows that the shape {2, 3, 4} is flattened
// to a count of 24.
TEST_F(QuantDivEntry, GlobalDividesTheWholeTensorInOneCall) {
    const uint64_t in_at = kGlobal + 0x100000, out_at = kGlobal + 0x200000;
    const std::vector<int32_t> x = ints(24, 3, 1000);
    qk_test::put(in_at, x);
    int32_t divisor = 7;
    tensor_spec_t ins[2] = {spec(in_at, QK_DTYPE_INT32, {2, 3, 4}), spec(0, QK_DTYPE_INT32, {})};
    // The divisor travels as a host pointer on a tensor without dimensions, and its device address
    // is just 0. The kernel lambdas run later and read through this pointer, so the variable must
    // outlive them.
    ins[1].host_data = &divisor;
    const tensor_spec_t out = spec(out_at, QK_DTYPE_INT32, {2, 3, 4});
    // The 2 comes back as the fifth argument of the direct call. Dividing an integer by 7 never
    // lands on a half, so std::round in the reference stands for plain rounding to nearest: 10 / 7
    // = 1.43 gives 1.
    const quant_div_global_spec_t p = {2, QK_DTYPE_INT32};
    // The layer stages its tiles anywhere in local memory.
    Case c{{}, {}};
    c.work = {{0, LOCAL_MEM_SIZE}};
    c.kernel = [&] { api_quant_div_global(ins, &out, &p); };
    ASSERT_TRUE(run(c));
    const std::vector<int32_t> got = qk_test::read_back<int32_t>(out_at, 24);
    for (size_t i = 0; i < x.size(); i++)
        ASSERT_EQ(got[i], (int32_t)std::round((double)x[i] / 7.0)) << x[i];
    // The same commands as one call over 24 elements.
    Case d{{}, {}};
    // The tensors live in global memory, so the case lists no local inputs or outputs and only
    // needs the same scratch range as the first run.
    d.work = c.work;
    d.kernel = [&] { nodechip_quant_div(in_at, out_at, 7, 24, 2, DT_INT32, DT_INT32); };
    same_as_direct(d, c.kernel, d.kernel);
}

// A divisor of 0 goes to the layer, which divides as the division does.
TEST_F(QuantDivEntry, ZeroDivisorReachesTheLayer) {
    const uint64_t in_at = kGlobal + 0x100000, out_at = kGlobal + 0x200000;
    qk_test::put(in_at, ints(24, 3, 1000));
    int32_t divisor = 0;
    tensor_spec_t ins[2] = {spec(in_at, QK_DTYPE_INT32, {24}), spec(0, QK_DTYPE_INT32, {})};
    ins[1].host_data = &divisor;
    const tensor_spec_t out = spec(out_at, QK_DTYPE_FP32, {24});
    // Here the output is FP32 and the leading field is 0, so both must differ from the previous
    // test in the direct call too. No quotient is read back: the expectation is only that 0
    // arrives at the kernel unchanged and the two runs agree.
    const quant_div_global_spec_t p = {0, QK_DTYPE_FP32};
    Case d{{}, {}};
    d.work = {{0, LOCAL_MEM_SIZE}};
    same_as_direct(d, [&] { api_quant_div_global(ins, &out, &p); },
                   [&] { nodechip_quant_div(in_at, out_at, 0, 24, 0, DT_INT32, DT_FP32); });
}

// The specs describe the whole tensor, {4, 3, 8, 5}, while the section selects 2 x 4 x 5 of it.
// The kernel must be given the slice, 2 * 3 * 4 * 5 = 120 elements; an entry that took its sizes
// from the specs would ask for 480.
TEST_F(QuantDivEntry, LocalDividesTheSlice) {
    const dim4 s = {2, 3, 4, 5};
    const std::vector<int32_t> x = ints(120, 5, 5000);
    // A negative divisor shows that the sign survives the trip through the host pointer. The first
    // input is 13 - 5000 = -4987, and -4987 / -9 = 554.1 gives 554.
    int32_t divisor = -9;
    tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_INT32, {4, 3, 8, 5}), spec(0, QK_DTYPE_INT32, {})};
    ins[1].host_data = &divisor;
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT32, {4, 3, 8, 5});
    const sec_info_t sec = slot(2, 4, 5);
    const quant_div_local_spec_t p = {2, QK_DTYPE_INT32, kWork};
    Case base{{input(kIn, s, DT_INT32, x)}, {output(kOut, s, DT_INT32)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    // The returned case holds the output of a run, so the values can be checked against the
    // reference without running the entry again.
    const Case c = same_as_direct(
        base, [&] { api_quant_div_local(&sec, ins, &out, &p); },
        [&] { nodechip_quant_div_local(kIn, kOut, kWork, -9, &s, 2, DT_INT32, DT_INT32); });
    const std::vector<int32_t> got = c.out().as<int32_t>();
    for (size_t i = 0; i < x.size(); i++)
        ASSERT_EQ(got[i], (int32_t)std::round((double)x[i] / -9.0)) << x[i];
}

using QuantDivEntryDeathTest = AdaptorRoad;

// Each row breaks exactly one of the three conditions on the divisor tensor and leaves the other
// two satisfied, so the message identifies the check that fired. Both entries must refuse with the
// cmodel assertion switch on and off.
TEST_F(QuantDivEntryDeathTest, DivisorChecksHoldWhateverTheSwitch) {
    int32_t divisor = 7;
    struct Row {
        int32_t dtype, dims;
        bool data;
        // Where the assertion message says the check stands in the division source, once for each
        // entry. Moving those checks within that source means updating these numbers.
        int global_line, local_line;
        const char *expr;
    };
    const Row rows[] = {
        {QK_DTYPE_FP32, 0, true, 21, 43, "ins[1].dtype == QK_DTYPE_INT32"},
        {QK_DTYPE_INT32, 1, true, 22, 44, "ins[1].dims == 0"},
        {QK_DTYPE_INT32, 0, false, 23, 45, "ins[1].host_data"},
    };
    const sec_info_t sec = slot(1, 1, 1);
    const quant_div_global_spec_t gp = {2, QK_DTYPE_INT32};
    const quant_div_local_spec_t lp = {2, QK_DTYPE_INT32, kWork};
    for (const Row &r : rows) {
        tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_INT32, {1, 1, 1, 1}), spec(0, r.dtype, {})};
        ins[1].dims = r.dims;
        // With one dimension the extent is set to 1, so the tensor still holds a single element
        // and only its rank is wrong.
        ins[1].shape[0] = r.dims ? 1 : 0;
        ins[1].host_data = r.data ? &divisor : nullptr;
        const tensor_spec_t out = spec(kOut, QK_DTYPE_INT32, {1, 1, 1, 1});
        // The switch is turned off inside the death statement, which runs in a child process, so
        // the change does not carry over to the next iteration or to later tests.
        for (bool on : {true, false}) {
            Case g{{}, {}}, l{{}, {}};
            g.kernel = [&] { api_quant_div_global(ins, &out, &gp); };
            l.kernel = [&] { api_quant_div_local(&sec, ins, &out, &lp); };
            EXPECT_EXIT(QK_DEATH({
                            if (!on) forbid_atomic_cmodel_assert();
                            run(g);
                        }),
                        testing::ExitedWithCode(255),
                        qk_test::assert_re(kDivPath, "api_quant_div_global",
                                           std::to_string(r.global_line), r.expr, "none.")
                            .substr(1))
                << r.expr << " switch " << on;
            // The local entry repeats the three conditions under its own function name and
            // positions, so it needs its own expectation.
            EXPECT_EXIT(QK_DEATH({
                            if (!on) forbid_atomic_cmodel_assert();
                            run(l);
                        }),
                        testing::ExitedWithCode(255),
                        qk_test::assert_re(kDivPath, "api_quant_div_local",
                                           std::to_string(r.local_line), r.expr, "none.")
                            .substr(1))
                << r.expr << " switch " << on;
        }
    }
}

// ---- float (de)quantisation -------------------------------------------------------------

using FloatQuantAdaptor = AdaptorRoad;

TEST_F(FloatQuantAdaptor, DequantWithoutThePerChannelFlagIgnoresInput1) {
    // Input 1 holds one float per channel, 5, 6 and 7, none of them equal to the scale of 0.125.
    // If the entry used the table despite the cleared flag, the results would change in each
    // channel.
    const dim4 s = {2, 3, 4, 5}, pc = {1, 3, 1, 1};
    std::vector<int8_t> x(120);
    // The factor 37 is odd, so it shares no divisor with 256 and the 120 bytes are all different.
    // They start at -128 and -91, and wrap at i = 7: 259 % 256 - 128 = -125.
    for (int i = 0; i < 120; i++) x[i] = (int8_t)((i * 37) % 256 - 128);
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_INT8, {2, 3, 8, 5}),
                                  spec(kIn1, QK_DTYPE_FP32, {1, 3, 1, 1})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {2, 3, 8, 5});
    const sec_info_t sec = slot(2, 4, 5);
    dyn_dequant_fp_param_t p{};
    p.scale = 0.125f;
    // The field is unsigned and stores -9 as 65527. The entry has to read it back as a signed
    // 16-bit value, since the kernel is expected to receive -9.
    p.offset = (uint16_t)-9;
    p.dst_dtype = QK_DTYPE_FP32;
    Case base{{input(kIn, s, DT_INT8, x), input(kIn1, pc, DT_FP32, std::vector<float>{5, 6, 7})},
              {output(kOut, s, DT_FP32)}};
    const Case c = same_as_direct(
        base, [&] { api_dequant_float_local(&sec, ins, &out, &p); },
        [&] {
            // Mind the argument order: the scale stands between h and w here, whereas the
            // requantisation kernel takes it between c and h. The third argument, 0, takes the
            // place of the table address because the per-channel flag is false.
            nodechip_dequant_float_local(kIn, kOut, 0, 2, 3, 4, 0.125f, 5, false, -9, DT_INT8,
                                         DT_FP32);
        });
    const std::vector<float> got = c.out().as<float>();
    // Exact comparison is sound because a small integer times 0.125 has an exact float value: -128
    // gives (-128 + 9) * 0.125 = -14.875.
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(got[i], (float)(x[i] + 9) * 0.125f) << i;
}

TEST_F(FloatQuantAdaptor, RequantToInt8) {
    const dim4 s = {1, 3, 4, 5};
    // Scaled by 0.75 the inputs reach about 225 on either side, well past the int8 range, so the
    // data exercises both rounding and saturation.
    const std::vector<float> x = pseudo_values(60, -300.0f, 300.0f, 19);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    dyn_requant_fp_local_param_t p{};
    p.scale_val = 0.75f;
    p.offset_val = 0;
    p.output_dtype = QK_DTYPE_INT8;
    p.requant_mode = 0;  // multiply, convert and add
    p.round_mode = QK_RM_HALF_TO_EVEN;
    p.buffer_addr = kWork;
    Case base{{input(kIn, s, DT_FP32, x)}, {output(kOut, s, DT_INT8)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    const Case c = same_as_direct(
        base, [&] { api_requant_float_local(&sec, &in, &out, &p); },
        [&] {
            nodechip_requant_float_local(kIn, kOut, 0, kWork, 1, 3, 0.75f, 4, 5, false, 0,
                                         DT_FP32, DT_INT8, 0, RM_HALF_TO_EVEN);
        });
    const std::vector<int8_t> got = c.out().as<int8_t>();
    int inside = 0;
    for (size_t i = 0; i < x.size(); i++) {
        // In the default floating-point environment nearbyint rounds halves to even, which matches
        // the round mode set above: 2.5 becomes 2. Saturation follows the rounding, so an input of
        // 200 gives 150 and then 127.
        const int64_t want = sat((int64_t)std::nearbyint(x[i] * 0.75f), DT_INT8);
        ASSERT_EQ(got[i], want) << x[i];
        inside += want > -128 && want < 127;
    }
    // Guards the data rather than the kernel: if nearly all results were clamped to -128 or 127,
    // the loop above would say little about rounding.
    EXPECT_GT(inside, 10);
}

// ---- integer (de)quantisation -----------------------------------------------------------

using IntQuantAdaptor = AdaptorRoad;

// Shared record for the integer requantisation tests: multiply by 3, then shift right by 2, as the
// negative shift means. Value initialisation leaves the per-channel flag at 0, and a test that
// wants a table sets it afterwards. zp_word is stored whole, so the tests can see how much of it
// the entry takes.
dyn_requant_int_local_param_t requant_int(int mode, int32_t out_code, uint32_t zp_word) {
    dyn_requant_int_local_param_t p{};
    p.mul_val = 3;
    p.shift_val = -2;
    p.offset_val = zp_word;
    p.output_dtype = out_code;
    p.mode = mode;
    p.zx_value = 4;
    p.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
    p.buffer_addr = kWork;
    return p;
}

TEST_F(IntQuantAdaptor, RequantMode2MatchesTheReference) {
    const dim4 s = {1, 3, 4, 5};
    // Three quarters of 300 is 225, so the data covers both clamped and unclamped int8 results. In
    // the reference an input of 10 gives 30 / 4 = 7.5, rounded away from zero to 8, plus 5 = 13.
    const std::vector<int32_t> x = ints(60, 11, 300);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_INT32, {1, 3, 4, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    // Mode 2 takes the low 16 bits of the zero-point word: 5.
    const dyn_requant_int_local_param_t p = requant_int(2, QK_DTYPE_INT8, 0x7ff00005u);
    Case c{{input(kIn, s, DT_INT32, x)}, {output(kOut, s, DT_INT8)}};
    c.work = {{kWork & 0x3ffff, kWorkEnd}};
    c.kernel = [&] { api_requant_int_local(&sec, &in, &out, &p); };
    ASSERT_TRUE(run(c));
    // This test has no direct call to compare with, so it checks for itself that nothing outside
    // the declared ranges was changed.
    EXPECT_EQ(c.changed_outside, 0u) << c.first_changed;
    const std::vector<int8_t> got = c.out().as<int8_t>();
    for (size_t i = 0; i < x.size(); i++)
        ASSERT_EQ(got[i], sat(shift_away((int64_t)x[i] * 3, 2) + 5, DT_INT8)) << x[i];
}

// The word -3 at offset 12 by output type and mode. The kernel narrows the
// zero point to the output type itself, so for the narrow types these runs
// show the value it computes with; the width rule is pinned in the frame's
// suite (api_local_common_test).
TEST_F(IntQuantAdaptor, OutputZeroPointWidthByType) {
    const dim4 s = {1, 3, 4, 5};
    const std::vector<int32_t> x = ints(60, 13, 100000);
    const tensor_spec_t in = spec(kIn, QK_DTYPE_INT32, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    // One output type named in both enumerations, code for the spec and out for the kernel, which
    // must agree. passed is the zero point the entry is expected to hand over for the word
    // 0xFFFFFFFD: its low byte 0xFD is 253 and its low 16 bits 0xFFFD are 65533.
    struct Row {
        int mode;
        int32_t code;
        data_type_t out;
        int32_t passed;
    };
    const uint32_t minus3 = (uint32_t)-3;
    const Row rows[] = {
        {0, QK_DTYPE_INT8, DT_INT8, 253},     // the low byte, zero-extended
        {0, QK_DTYPE_INT32, DT_INT32, -3},    // the whole word
        {1, QK_DTYPE_INT16, DT_INT16, 65533},  // the low 16 bits
        {2, QK_DTYPE_INT8, DT_INT8, 65533},    // mode 2, integer output: 16 bits
    };
    for (const Row &r : rows) {
        const tensor_spec_t out = spec(kOut, r.code, {1, 3, 4, 5});
        const dyn_requant_int_local_param_t p = requant_int(r.mode, r.code, minus3);
        Case base{{input(kIn, s, DT_INT32, x)}, {output(kOut, s, r.out)}};
        base.work = {{kWork & 0x3ffff, kWorkEnd}};
        same_as_direct(
            base, [&] { api_requant_int_local(&sec, &in, &out, &p); },
            [&] {
                nodechip_requant_int_local(kIn, kOut, 0, kWork, 1, 3, 4, 5, false, 3, -2, r.passed,
                                           DT_INT32, r.out, r.mode, RM_HALF_AWAY_FROM_ZERO);
            },
            "mode " + std::to_string(r.mode) + " code " + std::to_string(r.code));
    }
}

// An 8-bit input selects a different kernel, the one that also takes the input zero point. The
// input is declared UINT8, so the signed bytes filled in below are read as unsigned: -128 counts
// as 128.
TEST_F(IntQuantAdaptor, Int8InputTakesTheZeroPointKernel) {
    const dim4 s = {1, 3, 4, 5}, pc = {1, 3, 1, 16};
    std::vector<int8_t> x(60);
    for (int i = 0; i < 60; i++) x[i] = (int8_t)((i * 41) % 256 - 128);
    const tensor_spec_t ins[2] = {spec(kIn, QK_DTYPE_UINT8, {1, 3, 4, 5}),
                                  spec(kIn1, QK_DTYPE_INT32, {1, 3, 1, 16})};
    const tensor_spec_t out = spec(kOut, QK_DTYPE_INT8, {1, 3, 4, 5});
    const sec_info_t sec = slot(1, 4, 5);
    // Mode 1 with a per-channel table: the kernel's records at input 1.
    dyn_requant_int_local_param_t p = requant_int(1, QK_DTYPE_INT8, 0x105u);
    p.is_perchannel = 1;
    // Three channels of 16 words each, matching the {1, 3, 1, 16} shape of input 1. Only the first
    // three words of a record are set and the other 13 stay 0. The third word is the channel
    // number, so a record read for the wrong channel can show up in the output.
    std::vector<int32_t> records(48, 0);
    for (int k = 0; k < 3; k++) {
        records[k * 16] = 0x40000000;
        records[k * 16 + 1] = -1;
        records[k * 16 + 2] = k;
    }
    Case base{{input(kIn, s, DT_UINT8, x), input(kIn1, pc, DT_INT32, records)},
              {output(kOut, s, DT_INT8)}};
    base.work = {{kWork & 0x3ffff, kWorkEnd}};
    same_as_direct(base, [&] { api_requant_int_local(&sec, ins, &out, &p); },
                   [&] {
                       // The scalar multiplier 3, shift -2 and zx_value 4 are still passed
                       // although the table is in use. The following 5 is the low byte of 0x105,
                       // the part of the zero-point word that an int8 output takes here.
                       nodechip_requant_int_with_zx_local(kIn, kOut, kIn1, kWork, 1, 3, 4, 5, true,
                                                          3, -2, 4, 5, DT_UINT8, DT_INT8,
                                                          RM_HALF_AWAY_FROM_ZERO);
                   });
}

TEST_F(IntQuantAdaptor, DequantTypesAndModeFromTheRecord) {
    const dim4 s = {2, 3, 4, 5};
    std::vector<int8_t> x(120);
    for (int i = 0; i < 120; i++) x[i] = (int8_t)((i * 43) % 256 - 128);
    // The spec's type is not the one the record names.
    const tensor_spec_t in = spec(kIn, QK_DTYPE_FP32, {2, 3, 8, 5});
    const tensor_spec_t out = spec(kOut, QK_DTYPE_FP32, {2, 3, 8, 5});
    const sec_info_t sec = slot(2, 4, 5);
    // Mode 1 with a second shift of INT32_MIN: the multiply's shift (lshift
    // - 31) is taken by its low 8 bits as for any lshift, the same commands
    // as an lshift of 0.
    for (const int mode : {0, 1}) {
        dequant_int_local_param_t p{};
        p.scale_val = 5;
        p.shift_val = -1;
        p.offset_val = 7;
        p.mode = mode;
        // The low 8 bits of INT32_MIN are all zero, so after subtracting 31 the low byte is 225,
        // just as it is for an lshift of 0. That is why the direct call below can pass 0 in both
        // modes.
        p.lshift = mode ? INT32_MIN : 0;
        p.input_dtype = QK_DTYPE_INT8;
        p.output_dtype = QK_DTYPE_INT32;
        p.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
        p.buffer_addr = kWork;
        Case base{{input(kIn, s, DT_INT8, x)}, {output(kOut, s, DT_INT32)}};
        base.work = {{kWork & 0x3ffff, kWorkEnd}};
        const Case c = same_as_direct(
            base, [&] { api_dequant_int_local(&sec, &in, &out, &p); },
            [&] {
                nodechip_dequant_int_local(kIn, kOut, 0, kWork, 2, 3, 4, 5, false, 5, -1, 7, mode,
                                           0, DT_INT8, DT_INT32, RM_HALF_AWAY_FROM_ZERO);
            },
            mode ? "mode 1" : "mode 0");
        // The plain reference covers mode 0 only; mode 1 rests on the comparison with the direct
        // call. For mode 0 an input of -128 gives -135 * 5 = -675, halved to -337.5 and rounded
        // away from zero to -338.
        if (mode) continue;
        const std::vector<int32_t> got = c.out().as<int32_t>();
        for (size_t i = 0; i < x.size(); i++)
            ASSERT_EQ(got[i], shift_away((int64_t)(x[i] - 7) * 5, 1)) << (int)x[i];
    }
}

}  // namespace

}  // namespace host_local_layer_api_local_quant_test
