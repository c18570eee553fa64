// The quantised element-wise layers end to end: the host runtime posts the
// requests of ids 41 and 40 (dequantisation) and 36 and 35 (requantisation),
// or a named kernel that runs an entry adaptor or the lookup, multiply-shift
// and select layers between tpu_initialize and tpu_poll; the firmware routes
// it, the engine threads compute, and the host reads global memory back and
// compares it with plain references written here from the instructions'
// arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_dequant.h"
#include "nodechip_lut.h"
#include "nodechip_mulshift_fix8b.h"
#include "nodechip_requant_float.h"
#include "nodechip_requant_int.h"
#include "nodechip_select_fp.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_quant_global_end_to_end_test {

namespace {

using qk_test::get_global;
using qk_test::guard_global;
using qk_test::guarded_global;
using qk_test::put_global;

constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Four regions of 8 MiB fill the 32 MiB exactly. The largest tensor here, 819200 INT32 elements,
// takes about 3.3 MB and stays within its region.
constexpr uint64_t kIn = G, kOut = G + (8u << 20), kTable = G + (16u << 20),
                   kIn2 = G + (24u << 20);
// The name is used twice, to register layer_kernel and to post requests to it, and both uses must
// agree.
constexpr const char *kKernel = "quant_global_e2e";

// ---- plain references ------------------------------------------------------------------

// x / 2^s rounded by a rounding mode (the codes of round_mode_t): q the
// floor, r the bits shifted out, h half of 2^s.
int64_t rshift_round(int64_t x, int s, int mode) {
    // Because q is the floor, r is non-negative for negative x as well, which is why mode 1 needs
    // to look at the sign. Take x = -5 and s = 1, that is -2.5: q is -3, r and h are 1. Mode 0
    // sees a tie on an odd q and gives -2, mode 1 stays at -3, and mode 5 gives -2. A shift of 0
    // or less returns x, as there is nothing to round.
    if (s <= 0) return x;
    const int64_t q = x >> s, r = x & ((int64_t(1) << s) - 1), h = int64_t(1) << (s - 1);
    switch (mode) {
    case 0: return q + (r > h || (r == h && (q & 1)) ? 1 : 0);     // half to even
    case 1: return q + ((x >= 0 ? r >= h : r > h) ? 1 : 0);        // half away from zero
    case 5: return q + (r >= h ? 1 : 0);                            // half up
    default: return q;
    }
}

// Needs lo <= hi. The callers compare in 64 bits and narrow the result afterwards, so an
// out-of-range value saturates instead of wrapping.
int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
int64_t sat32(int64_t v) { return clamp64(v, INT32_MIN, INT32_MAX); }

// Multiplier and signed shift of the integer instructions: a negative shift
// is a right shift with rounding.
int64_t mul_shift(int64_t v, int64_t m, int s, int mode) {
    // The product is formed in 64 bits and saturated to 32 bits after the shift, not before. For v
    // = 7, m = 3, s = -2 it is 21 / 4 = 5.25, which rounds to 5.
    const int64_t p = v * m;
    return sat32(s >= 0 ? p << s : rshift_round(p, -s, mode));
}

// The bit pattern of an FP32 value, for tables that hold integer words and float words side by
// side.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

std::vector<int8_t> random_s8(size_t n, uint32_t seed) {
    return qk_test::random_int8(n, -128, 127, seed);
}

// Both ends of the range are included. The expected values are computed from the returned vector,
// so the tests do not depend on which numbers the generator yields.
std::vector<int32_t> random_s32(size_t n, int lo, int hi, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int32_t> v(n);
    for (int32_t &x : v) x = d(g);
    return v;
}

template <typename Rec>
int32_t request(uint32_t id, const Rec &rec) {
    // Posts the full record size. Tests of wrong sizes call qk_host_request or expect_refusal with
    // a size of their own instead.
    return qk_host_request(0, id, &rec, sizeof(rec));
}

// ---- the test kernel --------------------------------------------------------------------

enum layer_op : int32_t {
    OP_API_DEQUANT_FLOAT,
    OP_API_REQUANT_INT,
    OP_API_LUT,
    OP_MULSHIFT,
    OP_SELECT,
};

// The record that layer_kernel receives as plain bytes. The adaptors and the select layer use the
// tensor specs and param, whose content depends on op. The multiply-shift layer takes just the two
// addresses from the specs and the rest from the fields at the end. Members must stay trivially
// copyable, since the record is moved with memcpy.
struct layer_args {
    int32_t op;
    tensor_spec_t in[3];
    tensor_spec_t out;
    uint8_t param[40];
    // Direct layer calls.
    int32_t n, c, h, w;
    int32_t multiplier, shift;
    int32_t in_dtype, scale_dtype, out_dtype, round_mode;  // data_type_t / round_mode_t
};

void layer_kernel(const void *record) {
    layer_args a;
    // The record arrives as untyped bytes, so it is copied into a local struct before its fields
    // are read.
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    // Runs one layer between tpu_initialize and tpu_poll. An op without a case here falls through
    // to the poll and computes nothing, so a new layer_op value needs its own branch.
    switch (a.op) {
    case OP_API_DEQUANT_FLOAT:
        // The whole input array is handed over: the adaptor finds the data in the first spec and a
        // per-channel table, where there is one, in the second.
        api_dequant_float_global(a.in, &a.out, (const dyn_dequant_fp_param_t *)a.param);
        break;
    case OP_API_REQUANT_INT:
        api_requant_int_global(a.in, &a.out, (const dyn_requant_int_global_param_t *)a.param);
        break;
    case OP_API_LUT: api_lut_global(a.in, &a.out, (const dyn_lut_global_param_t *)a.param); break;
    case OP_MULSHIFT:
        nodechip_mulshift_fix8b(a.in[0].addr, a.out.addr, a.n, a.c, a.h, a.w, a.multiplier,
                                a.shift, (data_type_t)a.in_dtype, (data_type_t)a.scale_dtype,
                                (data_type_t)a.out_dtype, (round_mode_t)a.round_mode);
        break;
    case OP_SELECT:
        api_select_global(a.in, &a.out, (const select_common_spec_t *)a.param);
        break;
    }
    tpu_poll();
}

template <typename P>
layer_args args_of(layer_op op, const P &param) {
    // Stops the build if a parameter struct outgrows the byte array, where the memcpy below would
    // otherwise run over the fields that follow.
    static_assert(sizeof(P) <= sizeof(layer_args::param));
    layer_args a = {};
    a.op = op;
    memcpy(a.param, &param, sizeof(param));
    return a;
}

class QuantGlobalE2E : public qk_test::NodeE2E<kMem> {
protected:
    // gtest calls this once before the first test of the suite, so the kernel is registered before
    // a test posts to it by name.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, layer_kernel); }
};

// The record, posted with size bytes on a fresh node, ends the process with
// status 233 and the output matching re.
template <typename Rec>
void expect_refusal(uint32_t id, const Rec &rec, uint32_t size, const std::string &re) {
    // The size is separate from the record type so that a short record can be posted. The pattern
    // covers the printed output, and 233 is the status these refusals share; tests that expect 255
    // do not go through here.
    qk_test::expect_request_refusal(id, &rec, size, kMem, 233, re);
}

// ---- float dequantisation (id 41) ---------------------------------------------------------

qk_api_dequant_float_t dequant_float_record(int n, int c, int h, int w, uint32_t pc) {
    // Scale and offset stay 0, which suits the per-channel form because it takes them from the
    // table. Tests of the single form fill them in afterwards.
    qk_api_dequant_float_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.dequant_global_addr = kTable;
    r.n = n;
    r.c = c;
    r.h = h;
    r.w = w;
    r.is_perchannel = pc;
    r.input_dtype = QK_DTYPE_INT8;
    r.output_dtype = QK_DTYPE_FP32;
    return r;
}

TEST_F(QuantGlobalE2E, PerChannelFloatDequantisationOfSeventyThousandChannels) {
    // More channels than a 16-bit count can hold (65535), with a single element in each.
    const int c = 70000;
    const std::vector<int8_t> x = random_s8(c, 1);
    put_global(kIn, x);
    // Two words per channel: the zero point, the FP32 scale.
    std::vector<uint32_t> table(2 * c);
    // The zero points repeat every 7 channels and the scales every 5, so a pair recurs after 35
    // channels and a table read at the wrong place shows up. Channel 8 has zero point -2 and scale
    // 0.625, which turns an input of 10 into 12 x 0.625 = 7.5.
    for (int k = 0; k < c; k++) {
        table[2 * k] = (uint32_t)(k % 7 - 3);
        table[2 * k + 1] = bits(0.25f + 0.125f * (float)(k % 5));
    }
    put_global(kTable, table);
    // The 64 bytes behind the output are filled as well and checked after the request, to catch a
    // write past the last channel.
    guard_global(kOut, (size_t)c * 4 + 64);
    ASSERT_EQ(request(QK_API_ID_DEQUANT_FLOAT, dequant_float_record(1, c, 1, 1, 1)), 0);
    const std::vector<float> got = get_global<float>(kOut, c);
    for (int k = 0; k < c; k++) {
        const float want = (float)(x[k] - (k % 7 - 3)) * (0.25f + 0.125f * (float)(k % 5));
        // Exact equality holds because the factors are small integers and multiples of 1/8, whose
        // products FP32 represents without rounding.
        ASSERT_EQ(got[k], want) << "channel " << k;
    }
    EXPECT_TRUE(guarded_global(kOut + (size_t)c * 4, 64));

    // A per-channel word of 2 takes the single form with the scale at 44 and
    // the offset at 48; the two bytes after the offset are never read.
    qk_api_dequant_float_t single = dequant_float_record(1, c, 1, 1, 2);
    single.scale = 0.375f;
    // The offset is subtracted, so -5 shows up as + 5 in the expected values.
    single.offset = -5;
    ASSERT_EQ(request(QK_API_ID_DEQUANT_FLOAT, single), 0);
    const std::vector<float> first = get_global<float>(kOut, c);
    for (int k = 0; k < c; k++) ASSERT_EQ(first[k], (float)(x[k] + 5) * 0.375f) << k;
    // Refilling the output first keeps the comparison below from passing on results left by the
    // previous request.
    guard_global(kOut, (size_t)c * 4);
    single.reserved[0] = single.reserved[1] = 0xff;
    ASSERT_EQ(request(QK_API_ID_DEQUANT_FLOAT, single), 0);
    EXPECT_EQ(get_global<float>(kOut, c), first);
}

TEST_F(QuantGlobalE2E, FloatDequantisationToHalfPrecision) {
    const int n = 2, c = 3, h = 50, w = 70;
    const size_t count = (size_t)n * c * h * w;
    std::vector<uint8_t> x(count);
    // 7 has no common factor with 256, so the inputs run through all byte values.
    for (size_t i = 0; i < count; i++) x[i] = (uint8_t)(i * 7 % 256);
    put_global(kIn, x);
    qk_api_dequant_float_t r = dequant_float_record(n, c, h, w, 0);
    r.input_dtype = QK_DTYPE_UINT8;
    r.output_dtype = QK_DTYPE_FP16;
    r.scale = 0.5f;
    r.offset = 100;
    ASSERT_EQ(request(QK_API_ID_DEQUANT_FLOAT, r), 0);
    std::vector<float> want(count);
    // The results lie between -50 and 77.5 in steps of one half, which FP16 holds exactly. That
    // allows a comparison of bits with no tolerance.
    for (size_t i = 0; i < count; i++) want[i] = (float)((int)x[i] - 100) * 0.5f;
    EXPECT_EQ(get_global<uint16_t>(kOut, count), qk_test::exact_halves(want));
}

// ---- integer dequantisation (id 40) -------------------------------------------------------

struct dq_int_case {
    // One form of the request. A pc of 1 reads the table, while 0 and 2 both take the single
    // multiplier, offset and shift. The value in lshift enters the expected result in per-channel
    // mode 1 alone.
    const char *name;
    uint32_t pc;
    int mode, lshift;
    int32_t round_code;  // qk_round_mode_t
    int rm;              // the same as round_mode_t
};

TEST_F(QuantGlobalE2E, IntegerDequantisationForms) {
    const int n = 2, c = 70, h = 9, w = 13;
    const size_t count = (size_t)n * c * h * w, plane = (size_t)h * w;
    const std::vector<int8_t> x = random_s8(count, 2);
    put_global(kIn, x);
    // Per-channel records: zero point, multiplier, shift.
    std::vector<int32_t> table(3 * c);
    // Zero points run from -4 to 4, multipliers from 1000 to 3553 and right shifts from 0 to 5,
    // with different periods so that neighbouring channels have different records.
    for (int k = 0; k < c; k++) {
        table[3 * k] = k % 9 - 4;
        table[3 * k + 1] = 1000 + 37 * k;
        table[3 * k + 2] = -(k % 6);
    }
    put_global(kTable, table);
    const dq_int_case cases[] = {
        {"single, mode 0, half away from zero", 2, 0, 31, QK_RM_HALF_AWAY_FROM_ZERO, 1},
        {"single, mode 0, half to even", 0, 0, 31, QK_RM_HALF_TO_EVEN, 0},
        {"per channel, mode 0", 1, 0, 31, QK_RM_HALF_AWAY_FROM_ZERO, 1},
        {"per channel, mode 1", 1, 1, 30, QK_RM_HALF_TO_EVEN, 0},
    };
    // Values for the single form. With an input of 10 they give (10 + 3) x 12345 = 160485, and
    // divided by 16 that is 10030.31, so 10030.
    const int32_t multiplier = 12345, zp = -3;
    const int8_t shift = -4;
    for (const dq_int_case &cs : cases) {
        SCOPED_TRACE(cs.name);
        // Filled again for each case, so results left by the case before cannot satisfy this one.
        guard_global(kOut, count * 4);
        qk_api_dequant_int_t r = {};
        r.input_global_addr = kIn;
        r.output_global_addr = kOut;
        r.dequant_global_addr = kTable;
        r.n = n;
        r.c = c;
        r.h = h;
        r.w = w;
        r.is_perchannel = cs.pc;
        r.multiplier = multiplier;
        r.offset = zp;
        r.shift = shift;
        r.input_dtype = QK_DTYPE_INT8;
        r.output_dtype = QK_DTYPE_INT32;
        r.mode = cs.mode;
        r.mode1_shift = cs.lshift;
        r.round_mode = cs.round_code;
        ASSERT_EQ(request(QK_API_ID_DEQUANT_INT, r), 0);
        const std::vector<int32_t> got = get_global<int32_t>(kOut, count);
        for (size_t i = 0; i < count; i++) {
            // Dividing by the plane size gives the channel counted across batches, and the
            // remainder takes the batch off: element 8190 is 8190 / 117 = 70, which is channel 0
            // of the second batch.
            const int k = (int)(i / plane % c);
            int64_t want;
            if (cs.pc != 1) {
                want = mul_shift(x[i] - zp, multiplier, shift, cs.rm);
            } else if (cs.mode == 0) {
                want = mul_shift(x[i] - table[3 * k], table[3 * k + 1], table[3 * k + 2], cs.rm);
            } else {
                // (x - zp) x multiplier shifted right by 31 - lshift rounding
                // half up, then by the channel's shift.
                const int64_t p = rshift_round((int64_t)(x[i] - table[3 * k]) * table[3 * k + 1],
                                               31 - cs.lshift, 5);
                // The two roundings are separate steps and cannot be merged into one shift. For
                // channel 1 and an input of 10, (10 + 3) x 1037 = 13481; shifted by 31 - 30 = 1
                // and rounded half up it is 6741, and the channel's shift of 1 then turns 3370.5
                // into the even 3370.
                want = sat32(rshift_round(sat32(p), -table[3 * k + 2], cs.rm));
            }
            ASSERT_EQ(got[i], want) << "element " << i;
        }
    }
}

qk_api_dequant_int_t mode1_record(int c) {
    qk_api_dequant_int_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.dequant_global_addr = kTable;
    r.n = r.h = r.w = 1;
    r.c = c;
    r.is_perchannel = 1;
    r.input_dtype = QK_DTYPE_INT8;
    r.output_dtype = QK_DTYPE_INT32;
    r.mode = 1;
    // With 31 here the first right shift is 31 - 31 = 0, so in mode 1 the result depends on the
    // zero point, the multiplier and the channel's shift alone.
    r.mode1_shift = 31;
    return r;
}

TEST_F(QuantGlobalE2E, IntegerDequantisationModeOneTakesAtMost16384Channels) {
    const int c = 16384;
    put_global(kIn, std::vector<int8_t>(c, 7));
    std::vector<int32_t> table(3 * c);
    // The third word of each record stays 0, meaning no shift. Every input is 7 and every zero
    // point 1, so channel k must give 6 x (k % 100).
    for (int k = 0; k < c; k++) {
        table[3 * k] = 1;
        table[3 * k + 1] = k % 100;
    }
    put_global(kTable, table);
    ASSERT_EQ(request(QK_API_ID_DEQUANT_INT, mode1_record(c)), 0);
    const std::vector<int32_t> got = get_global<int32_t>(kOut, c);
    for (int k = 0; k < c; k++) ASSERT_EQ(got[k], 6 * (k % 100)) << k;

    // One channel more than the accepted count. No larger table is uploaded, because the request
    // is expected to stop at the check on the table's size.
    const qk_api_dequant_int_t over = mode1_record(c + 1);
    expect_refusal(QK_API_ID_DEQUANT_INT, over, sizeof(over),
                   qk_test::re_escape("QK_API_ID_DEQUANT_INT: qk_api_dequant_int\n") +
                       qk_test::layer_request_re(
                           "firmware_core/src/global_layer/qet9k/nodechip_dequant",
                           "nodechip_dequant_int",
                           "(int)(dequant_local_offset + dequant_pc_size) <= "
                           "(tpu_local_mem_size_per_npu() / tpu_bank_num()) && "
                           "\"dequant_pc_size should be less than BANK_SIZE\""));
}

TEST_F(QuantGlobalE2E, IntegerDequantisationOfAVastTensorReachesPastTheMemory) {
    // The tile strides of c x h x w past the 64-bit range are formed without
    // overflow; the first load then reaches past the memory.
    qk_api_dequant_int_t r = mode1_record(268435536);
    r.n = 2;
    r.h = 4103;
    r.w = 536870917;
    r.mode = 0;
    // The switch is turned off inside the death statement and so in the child process alone. The
    // expected end is the memory range refusal with status 255, not the 233 of an assert.
    EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert(); request(QK_API_ID_DEQUANT_INT, r)),
                ::testing::ExitedWithCode(255), qk_test::outside_memory_re());
}

TEST_F(QuantGlobalE2E, DequantisationRecordsOfTheWrongSize) {
    const qk_api_dequant_int_t r = mode1_record(4);
    expect_refusal(QK_API_ID_DEQUANT_INT, r, 72,
                   qk_test::re_escape("QK_API_ID_DEQUANT_INT: qk_api_dequant_int\n") +
                       qk_test::layer_request_re("firmware_core/include/nodechip_dequant",
                                                 "qk_api_dequant_int",
                                                 "size == sizeof(qk_api_dequant_int_t)"));
    // With the switch off a short record reads zeros: nothing to do.
    forbid_atomic_cmodel_assert();
    // The dimensions lie beyond the 24 bytes posted and read as zero, so the tensor is empty and
    // the request answers 0. This is also why a record of the integer layer can stand in here.
    EXPECT_EQ(qk_host_request(0, QK_API_ID_DEQUANT_FLOAT, &r, 24), 0);
}

// ---- float requantisation (id 36) ---------------------------------------------------------

qk_api_requant_float_t requant_float_record(int count, float scale, int offset, int mode) {
    // Builds a tensor of one row, with the count along w. Left as it is, is_perchannel is 0, so
    // scale and offset come from the record and not from the table.
    qk_api_requant_float_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.requant_global_addr = kTable;
    r.n = r.c = r.h = 1;
    r.w = count;
    r.scale = scale;
    r.offset = offset;
    r.input_dtype = QK_DTYPE_INT32;
    r.output_dtype = QK_DTYPE_INT8;
    r.mode = mode;
    return r;
}

qk_api_requant_float_t per_channel_requant_float(int n, int c, int h, int w, int mode) {
    // The zeros are placeholders: the dimensions are overwritten below, and the per-channel form
    // takes scale and offset from the table.
    qk_api_requant_float_t r = requant_float_record(0, 0, 0, mode);
    r.n = n;
    r.c = c;
    r.h = h;
    r.w = w;
    r.is_perchannel = 1;
    return r;
}

TEST_F(QuantGlobalE2E, FloatRequantisationRoundsByItsMode) {
    // One short vector with its expected bytes written out, so these cases do not lean on the
    // reference functions above.
    struct rq_case {
        const char *name;
        std::vector<int32_t> x;
        float scale;
        int offset, mode;
        std::vector<int8_t> want;
    };
    // 5 x 0.5 = 2.5 is the tie that separates the modes: mode 0 gives 3 and mode 1 gives 2. For 7
    // x 0.5 = 3.5 both give 4. In the last two cases 200 + 3 = 203 saturates at 127 and -300 + 3 =
    // -297 at -128.
    const rq_case cases[] = {
        {"mode 0: half away from zero", {5, -5, 7}, 0.5f, 0, 0, {3, -3, 4}},
        {"mode 1: half to even", {5, -5, 7}, 0.5f, 0, 1, {2, -2, 4}},
        {"mode 1: offset and saturation", {1, -1, 200}, 1.0f, 3, 1, {4, 2, 127}},
        {"mode 0: offset and saturation", {1, -1, -300}, 1.0f, 3, 0, {4, 2, -128}},
    };
    for (const rq_case &c : cases) {
        put_global(kIn, c.x);
        guard_global(kOut, 64);
        ASSERT_EQ(request(QK_API_ID_REQUANT_FLOAT,
                          requant_float_record((int)c.x.size(), c.scale, c.offset, c.mode)),
                  0)
            << c.name;
        EXPECT_EQ(get_global<int8_t>(kOut, c.x.size()), c.want) << c.name;
        EXPECT_TRUE(guarded_global(kOut + c.x.size(), 16)) << c.name;
    }
}

TEST_F(QuantGlobalE2E, PerChannelFloatRequantisationOfBatchesThatDoNotFit) {
    // One batch of 800 x 64 INT32 elements per lane does not fit a lane's
    // buffers: the layer runs one batch and as many rows as fit.
    const int n = 2, c = 8, h = 800, w = 64;
    const size_t plane = (size_t)h * w, count = (size_t)n * c * plane;
    const std::vector<int32_t> x = random_s32(count, -400, 400, 3);
    put_global(kIn, x);
    // Records of two words: FP32 scale, FP32 offset.
    std::vector<uint32_t> table(2 * c);
    // Scales go through 0.25, 0.5 and 0.75 and offsets from -2 to 2. In this mode the offset word
    // is a float, unlike the integer offsets in the table of the mode 0 test further down.
    for (int k = 0; k < c; k++) {
        table[2 * k] = bits(0.25f * (float)(1 + k % 3));
        table[2 * k + 1] = bits((float)(k % 5) - 2.0f);
    }
    put_global(kTable, table);
    ASSERT_EQ(request(QK_API_ID_REQUANT_FLOAT, per_channel_requant_float(n, c, h, w, 1)), 0);
    const std::vector<int8_t> got = get_global<int8_t>(kOut, count);
    for (size_t i = 0; i < count; i++) {
        const int k = (int)(i / plane % c);
        // Exact products and sums; ties to even (mode 1).
        const double v = (double)x[i] * 0.25 * (1 + k % 3) + (k % 5 - 2);
        // The offset is added before rounding, and that order matters at ties. For channel 1 and
        // an input of 5, 2.5 - 1 = 1.5 rounds to 2, whereas rounding 2.5 first would give 2 - 1 =
        // 1. nearbyint follows the current rounding mode, which by default is to nearest with ties
        // to even.
        ASSERT_EQ(got[i], (int8_t)clamp64((int64_t)std::nearbyint(v), -128, 127)) << i;
    }
}

// ---- integer requantisation (id 35) -------------------------------------------------------

qk_api_requant_int_t requant_int_record(int n, int c, int h, int w, uint32_t pc, int mode) {
    // Multiplier, shift and offset are left at 0. The per-channel tests supply them through the
    // table and the single-form test sets them itself.
    qk_api_requant_int_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.requant_global_addr = kTable;
    r.n = n;
    r.c = c;
    r.h = h;
    r.w = w;
    r.is_perchannel = pc;
    r.input_dtype = QK_DTYPE_INT32;
    r.output_dtype = QK_DTYPE_INT8;
    r.mode = mode;
    return r;
}

TEST_F(QuantGlobalE2E, PerChannelIntegerRequantisationFoldsRowsAndColumns) {
    const int c = 3, h = 1000, w = 100;
    const size_t plane = (size_t)h * w, count = c * plane;
    const std::vector<int32_t> x = random_s32(count, -5000, 5000, 4);
    put_global(kIn, x);
    // Records of three words: multiplier, shift, offset.
    const int32_t mult[3] = {3, 5, 7}, shift[3] = {-4, -5, -6}, zp[3] = {-2, 0, 9};
    std::vector<int32_t> table;
    // The order inside a record is multiplier, shift, offset. It differs from the integer
    // dequantisation table, which starts with the zero point.
    for (int k = 0; k < c; k++) table.insert(table.end(), {mult[k], shift[k], zp[k]});
    put_global(kTable, table);
    guard_global(kOut, count + 64);
    // The layer prints its slice sizes, and the capture makes them available to the checks below.
    testing::internal::CaptureStdout();
    ASSERT_EQ(request(QK_API_ID_REQUANT_INT, requant_int_record(1, c, h, w, 1, 2)), 0);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    int ns = 0, hs = 0;
    const size_t at = out.find("n_slice ");
    ASSERT_NE(at, std::string::npos) << out;
    // sscanf returns 2 only if both numbers were read, so ns and hs are valid from here on.
    ASSERT_EQ(sscanf(out.c_str() + at, "n_slice %d, h_slice %d\n", &ns, &hs), 2);
    EXPECT_EQ(out.find("n_slice ", at + 1), std::string::npos) << "one line only";
    EXPECT_EQ(ns, 1);
    EXPECT_GT(hs, 0);
    // Folded, the 1000 x 100 plane has 100000 rows, more than one slice may hold. The slice must
    // therefore be smaller than the plane, yet the line with the sizes is printed once.
    EXPECT_LE(hs, 65534);
    const std::vector<int8_t> got = get_global<int8_t>(kOut, count);
    for (size_t i = 0; i < count; i++) {
        // There is a single batch, so the plane index is already the channel.
        const int k = (int)(i / plane);
        // Mode 2 rounds half up.
        const int64_t v = sat32(mul_shift(x[i], mult[k], shift[k], 5) + zp[k]);
        // The zero point is added after rounding and the sum then saturates to INT8. In channel 0
        // an input of 8 gives 24 / 16 = 1.5, rounded up to 2, and with -2 the result is 0; an
        // input of -8 gives -1.5, which rounds up to -1 and ends at -3.
        ASSERT_EQ(got[i], (int8_t)clamp64(v, -128, 127)) << i;
    }
    EXPECT_TRUE(guarded_global(kOut + count, 64));
}

TEST_F(QuantGlobalE2E, PerChannelIntegerRequantisationModes) {
    const int n = 2, c = 70, h = 5, w = 7;
    const size_t plane = (size_t)h * w, count = (size_t)n * c * plane;
    const std::vector<int32_t> x = random_s32(count, -100000, 100000, 8);
    put_global(kIn, x);
    std::vector<int32_t> table;
    // The multipliers are a little above 2^30, so multiplying and shifting right by 31 roughly
    // halves the input. The channel then shifts by 0 to 3 more and adds an offset between -5 and
    // 5.
    for (int k = 0; k < c; k++)
        table.insert(table.end(), {(1 << 30) + 12345 * k, -(k % 4), k % 11 - 5});
    put_global(kTable, table);
    // Both modes are held to the same reference below, so for this data they must give identical
    // results.
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        qk_api_requant_int_t r = requant_int_record(n, c, h, w, 1, mode);
        r.output_dtype = QK_DTYPE_INT16;
        guard_global(kOut, count * 2 + 64);
        testing::internal::CaptureStdout();
        ASSERT_EQ(request(QK_API_ID_REQUANT_INT, r), 0);
        fflush(stdout);
        // Both batches fit at once, and 35 is the folded plane of 5 x 7.
        EXPECT_NE(testing::internal::GetCapturedStdout().find("n_slice 2, h_slice 35\n"),
                  std::string::npos);
        const std::vector<int16_t> got = get_global<int16_t>(kOut, count);
        for (size_t i = 0; i < count; i++) {
            const int k = (int)(i / plane % c);
            const int32_t m = table[3 * k], s = table[3 * k + 1], zp = table[3 * k + 2];
            // x x multiplier >> 31 rounding half up, then the channel's right
            // shift rounding half away from zero, the offset, saturation.
            const int64_t p = sat32(rshift_round((int64_t)x[i] * m, 31, 5));
            const int64_t v = sat32(rshift_round(p, -s, 1) + zp);
            // For channel 1 and an input of 10, the first step gives 5, the shift of 1 turns 2.5
            // into 3, and the offset of -4 makes it -1. Saturation is reached too: in a channel
            // without a further shift, 100000 becomes about 50000 and is cut to 32767.
            ASSERT_EQ(got[i], (int16_t)clamp64(v, -32768, 32767)) << i;
        }
        EXPECT_TRUE(guarded_global(kOut + count * 2, 64));
    }
}

TEST_F(QuantGlobalE2E, PerChannelFloatRequantisationByArithmetic) {
    // Mode 0 reads packed pairs: the FP32 scale and an INT32 offset.
    const int n = 1, c = 70, h = 3, w = 11;
    const size_t plane = (size_t)h * w, count = (size_t)n * c * plane;
    const std::vector<int32_t> x = random_s32(count, -300, 300, 9);
    put_global(kIn, x);
    std::vector<uint32_t> table;
    // The second word is a plain integer converted to uint32_t, not the bits of a float. Mode 1 of
    // the same request reads a float there, so the two tables are not interchangeable.
    for (int k = 0; k < c; k++) table.insert(table.end(), {bits(0.5f), (uint32_t)(k % 7 - 3)});
    put_global(kTable, table);
    ASSERT_EQ(request(QK_API_ID_REQUANT_FLOAT, per_channel_requant_float(n, c, h, w, 0)), 0);
    const std::vector<int8_t> got = get_global<int8_t>(kOut, count);
    for (size_t i = 0; i < count; i++) {
        const int k = (int)(i / plane % c);
        // x / 2 rounded half away from zero, plus the offset.
        const int64_t v = rshift_round(x[i], 1, 1) + (k % 7 - 3);
        // Here rounding comes before the offset: for channel 0 and an input of -5, -2.5 becomes
        // -3, and the offset of -3 makes it -6.
        ASSERT_EQ(got[i], (int8_t)clamp64(v, -128, 127)) << i;
    }
}

TEST_F(QuantGlobalE2E, IntegerRequantisationSingleFormAndModes) {
    const std::vector<int32_t> x = {5, -5, 3, -3, 1000, -1000, 0, 1};
    put_global(kIn, x);
    // A per-channel word of 2 is the single form; mode 2 rounds half up.
    qk_api_requant_int_t r = requant_int_record(1, 1, 1, (int)x.size(), 2, 2);
    r.multiplier = 1;
    r.shift = -1;
    r.offset = 0;
    ASSERT_EQ(request(QK_API_ID_REQUANT_INT, r), 0);
    // With multiplier 1 and shift -1 each input is halved. Half up sends 2.5 to 3 but -2.5 to -2,
    // and 500 and -500 saturate at the INT8 limits.
    EXPECT_EQ(get_global<int8_t>(kOut, x.size()),
              (std::vector<int8_t>{3, -2, 2, -1, 127, -128, 0, 1}));

    // The first value past the accepted modes 0 to 2. The rest of the record stays valid, so the
    // mode alone causes the refusal.
    r.mode = 3;
    expect_refusal(QK_API_ID_REQUANT_INT, r, sizeof(r),
                   qk_test::re_escape("QK_API_ID_REQUANT_INT: qk_api_requant_int\n") +
                       qk_test::layer_request_re(
                           "firmware_core/src/global_layer/qet9k/nodechip_requant_int",
                           "nodechip_requant_int_not_perchannel", "mode >= 0 && mode <= 2"));
    // Without the switch the mode issues nothing: the output keeps its bytes.
    forbid_atomic_cmodel_assert();
    guard_global(kOut, 16);
    // The answer is still 0 although nothing is computed, so a caller cannot tell from it. The
    // untouched guard bytes are what shows it.
    EXPECT_EQ(request(QK_API_ID_REQUANT_INT, r), 0);
    EXPECT_TRUE(guarded_global(kOut, 16));
}

TEST_F(QuantGlobalE2E, RequantisationRecordsAndTypes) {
    // Valid in itself. The first refusal comes from posting just 60 bytes of it, the second from a
    // copy with an unknown output type.
    const qk_api_requant_float_t r = requant_float_record(4, 1.0f, 0, 0);
    expect_refusal(QK_API_ID_REQUANT_FLOAT, r, 60,
                   qk_test::re_escape("QK_API_ID_REQUANT_FLOAT: qk_api_requant_float\n") +
                       qk_test::layer_request_re("firmware_core/include/nodechip_requant_float",
                                                 "qk_api_requant_float",
                                                 "size == sizeof(qk_api_requant_float_t)"));
    qk_api_requant_float_t bad = r;
    bad.output_dtype = 11;
    expect_refusal(QK_API_ID_REQUANT_FLOAT, bad, sizeof(bad),
                   qk_test::layer_request_re("kernel/include/tpu_utils", "tpu_type_convert", "0"));
    // 65536 x 65536 is 2^32, above the limit of 2147483647. In 32 bits the product would be 0 and
    // look like an empty tensor, so the count has to be checked in a wider type.
    qk_api_requant_int_t huge = requant_int_record(65536, 65536, 1, 1, 0, 2);
    expect_refusal(QK_API_ID_REQUANT_INT, huge, sizeof(huge),
                   qk_test::layer_request_re(
                       "firmware_core/src/global_layer/qet9k/nodechip_requant_int",
                       "nodechip_requant_int_not_perchannel", "count <= (2147483647)"));
}

// ---- dynamic adaptors ------------------------------------------------------------------------

TEST_F(QuantGlobalE2E, DynamicIntegerRequantisation) {
    const std::vector<int> shape = {2, 3, 4, 5, 6};
    const size_t count = 720;
    // An 8-bit input takes the zero-point form whatever the mode says.
    const std::vector<int8_t> x8 = random_s8(count, 5);
    put_global(kIn, x8);
    dyn_requant_int_global_param_t p = {};
    p.multiplier = 7;
    p.shift = -3;
    p.offset[0] = 11;
    p.dst_dtype = QK_DTYPE_INT16;
    p.mode = 9;
    // The input offset is subtracted, so -20 appears as + 20 in the reference. An input of 10
    // gives 30 x 7 = 210, divided by 8 that is 26.25, rounded to 26, and with the output offset of
    // 11 the result is 37.
    p.input_offset = -20;
    p.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
    layer_args a = args_of(OP_API_REQUANT_INT, p);
    a.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_INT8, shape);
    a.out = qk_test::tensor_spec_of(kOut, QK_DTYPE_INT16, shape);
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    const std::vector<int16_t> got = get_global<int16_t>(kOut, count);
    for (size_t i = 0; i < count; i++)
        ASSERT_EQ(got[i], (int16_t)clamp64(mul_shift(x8[i] + 20, 7, -3, 1) + 11, -32768, 32767))
            << i;

    // Modes 0 and 1 read the zero point by the output's width: 16 bits for
    // INT16, 8 bits zero-extended for UINT8.
    const std::vector<int32_t> x32 = random_s32(count, -8, 8, 6);
    put_global(kIn, x32);
    // An output type together with the zero point that the layer should read from the same four
    // offset bytes.
    struct width_case {
        int32_t dtype;
        int32_t want_offset;
    };
    for (const width_case wc : {width_case{QK_DTYPE_INT16, 0x1234}, width_case{QK_DTYPE_UINT8, 251}}) {
        dyn_requant_int_global_param_t q = {};
        q.multiplier = 1 << 30;  // one half
        // The low bytes come first, so 0x34, 0x12 reads as 0x1234 in 16 bits, while 0xfb alone is
        // 251. The 0x99 bytes are filler that would change the result if the layer read more than
        // the output's width.
        const uint8_t raw[4] = {wc.dtype == QK_DTYPE_INT16 ? (uint8_t)0x34 : (uint8_t)0xfb,
                                wc.dtype == QK_DTYPE_INT16 ? (uint8_t)0x12 : (uint8_t)0x99, 0x99,
                                0x99};
        memcpy(q.offset, raw, 4);
        q.dst_dtype = wc.dtype;
        q.mode = 1;
        q.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
        layer_args b = args_of(OP_API_REQUANT_INT, q);
        b.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_INT32, shape);
        b.out = qk_test::tensor_spec_of(kOut, wc.dtype, shape);
        ASSERT_EQ(qk_test::kernel_request(kKernel, b), 0);
        for (size_t i = 0; i < count; i++) {
            // x / 2 rounded half up, plus the zero point.
            const int64_t half = rshift_round(x32[i], 1, 5);
            // Halved inputs lie between -4 and 4, so with 251 the sums run from 247 to 255. They
            // fit UINT8 without saturating, and a zero point read as signed (-5) would not match.
            if (wc.dtype == QK_DTYPE_INT16)
                ASSERT_EQ(get_global<int16_t>(kOut + 2 * i, 1)[0], half + wc.want_offset) << i;
            else
                ASSERT_EQ(get_global<uint8_t>(kOut + i, 1)[0], half + wc.want_offset) << i;
        }
    }
}

TEST_F(QuantGlobalE2E, AdaptorsRefuseMoreThanEightDimensions) {
    dyn_requant_int_global_param_t p = {};
    layer_args a = args_of(OP_API_REQUANT_INT, p);
    a.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_INT32, {1, 1, 1, 1, 1, 1, 1, 1});
    // The spec is built with eight dimensions and only its count is raised, so the refusal comes
    // from the count itself.
    a.in[0].dims = 9;
    qk_test::expect_kernel_refusal(
        kKernel, kMem, a, 255,
        qk_test::layer_refusal_re("firmware_core/src/global_layer/qet9k/nodechip_requant_int",
                                  "api_requant_int_global", "dims <= 8"));
}

TEST_F(QuantGlobalE2E, DynamicDequantisationFoldsFiveDimensions) {
    // (2, 3, 4, 5, 6) folds to n 2, c 3, h 4, w 30: channel k of element i
    // is (i / 120) mod 3.
    const std::vector<int> shape = {2, 3, 4, 5, 6};
    const size_t count = 720;
    const std::vector<int8_t> x = random_s8(count, 7);
    put_global(kIn, x);
    // One pair per channel: the zero point, then the bits of the scale. The arrays zp and scale
    // further down repeat these values for the reference and have to change with them.
    const std::vector<uint32_t> table = {(uint32_t)1, bits(0.5f), (uint32_t)-2, bits(2.0f),
                                         (uint32_t)0, bits(-1.0f)};
    put_global(kTable, table);
    dyn_dequant_fp_param_t p = {};
    // With the table in use, the scale and offset in the parameters are left at 0.
    p.is_perchannel = 1;
    p.dst_dtype = QK_DTYPE_FP32;
    layer_args a = args_of(OP_API_DEQUANT_FLOAT, p);
    a.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_INT8, shape);
    a.in[1] = qk_test::tensor_spec_of(kTable, QK_DTYPE_INT32, {3, 2});
    a.out = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP32, shape);
    guard_global(kOut, count * 4 + 64);
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    const float zp[3] = {1, -2, 0}, scale[3] = {0.5f, 2.0f, -1.0f};
    const std::vector<float> got = get_global<float>(kOut, count);
    for (size_t i = 0; i < count; i++) {
        const int k = (int)(i / 120 % 3);
        // For channel 1 an input of 10 gives (10 + 2) x 2 = 24. The factors are small enough for
        // the float arithmetic to be exact.
        ASSERT_EQ(got[i], ((float)x[i] - zp[k]) * scale[k]) << i;
    }
    EXPECT_TRUE(guarded_global(kOut + count * 4, 64));
}

// ---- lookup ---------------------------------------------------------------------------------

layer_args lut_args(const std::vector<int> &index_shape, int index_dtype, int table_len,
                    int table_dtype, int out_dtype) {
    // Builds the arguments of a lookup: the index tensor comes first, the one-dimensional table
    // second, and the output takes the shape of the index. The table type and the output type are
    // separate so that a test can ask for a conversion.
    dyn_lut_global_param_t p = {out_dtype, 0};
    layer_args a = args_of(OP_API_LUT, p);
    a.in[0] = qk_test::tensor_spec_of(kIn, index_dtype, index_shape);
    a.in[1] = qk_test::tensor_spec_of(kTable, table_dtype, {table_len});
    a.out = qk_test::tensor_spec_of(kOut, out_dtype, index_shape);
    return a;
}

TEST_F(QuantGlobalE2E, LookupOfAFiveDimensionalIndexTensor) {
    const size_t count = 720;
    std::vector<uint8_t> x(count);
    // 37 is odd, so the first 256 elements already contain every index once.
    for (size_t i = 0; i < count; i++) x[i] = (uint8_t)(i * 37 % 256);
    put_global(kIn, x);
    std::vector<float> table(256);
    // The entries run from -150 to 232.5 in steps of 1.5. FP16 holds these values exactly, which
    // the second request relies on when it compares bits.
    for (int k = 0; k < 256; k++) table[k] = (float)(k * 3 - 300) * 0.5f;
    put_global(kTable, table);
    guard_global(kOut, count * 4 + 64);
    ASSERT_EQ(qk_test::kernel_request(
                  kKernel, lut_args({2, 3, 4, 5, 6}, QK_DTYPE_UINT8, 256, QK_DTYPE_FP32,
                                    QK_DTYPE_FP32)),
              0);
    const std::vector<float> got = get_global<float>(kOut, count);
    for (size_t i = 0; i < count; i++) ASSERT_EQ(got[i], table[x[i]]) << i;
    EXPECT_TRUE(guarded_global(kOut + count * 4, 64));

    // An FP32 table with an FP16 output goes through the work area.
    guard_global(kOut, count * 2 + 64);
    ASSERT_EQ(qk_test::kernel_request(
                  kKernel, lut_args({2, 3, 4, 5, 6}, QK_DTYPE_UINT8, 256, QK_DTYPE_FP32,
                                    QK_DTYPE_FP16)),
              0);
    std::vector<float> want(count);
    for (size_t i = 0; i < count; i++) want[i] = table[x[i]];
    EXPECT_EQ(get_global<uint16_t>(kOut, count), qk_test::exact_halves(want));
    EXPECT_TRUE(guarded_global(kOut + count * 2, 64));
}

TEST_F(QuantGlobalE2E, LookupTableLengthLimit) {
    // 12288 FP32 entries take 49152 bytes and are accepted. One entry more, at the end of this
    // test, fails the layer's capacity check.
    const int len = 12288;
    std::vector<float> table(len + 1);
    // Each entry equals its own position, so the output must repeat the index as a float and a
    // wrong lookup shows directly which entry was read.
    for (int k = 0; k <= len; k++) table[k] = (float)k;
    put_global(kTable, table);
    std::vector<uint16_t> x(5000);
    for (size_t i = 0; i < x.size(); i++) x[i] = (uint16_t)(i * 2741 % len);
    put_global(kIn, x);
    ASSERT_EQ(qk_test::kernel_request(kKernel, lut_args({5000}, QK_DTYPE_UINT16, len,
                                                        QK_DTYPE_FP32, QK_DTYPE_FP32)),
              0);
    const std::vector<float> got = get_global<float>(kOut, x.size());
    for (size_t i = 0; i < x.size(); i++) ASSERT_EQ(got[i], (float)x[i]) << i;
    // An index past the table is refused by the gather.
    put_global(kIn, std::vector<uint16_t>{1, 2, 300, 4});
    // Index 300 lies beyond the 256 entries. It takes a 16-bit index type to express it, as an
    // 8-bit index cannot exceed 255. The layer does not stop this request at its own checks; the
    // gather ends the process with status 255.
    qk_test::expect_kernel_refusal(
        kKernel, kMem, lut_args({4}, QK_DTYPE_UINT16, 256, QK_DTYPE_FP32, QK_DTYPE_FP32), 255,
        qk_test::assert_re("qet9k/cmodel/src/atomic_sg", "gather_d1_core", "[0-9]+",
                           "wa < param->A_w", "none.")
            .substr(1));
    qk_test::expect_kernel_refusal(
        kKernel, kMem, lut_args({5000}, QK_DTYPE_UINT16, len + 1, QK_DTYPE_FP32, QK_DTYPE_FP32),
        233,
        qk_test::layer_request_re("firmware_core/src/global_layer/nodechip_lut", "nodechip_lut",
                                  "table_length * t_size <= local_mem_capacity"));
}

// ---- multiply-shift ---------------------------------------------------------------------------

layer_args mulshift_args(int count, int m, int s, data_type_t in, data_type_t scale,
                         data_type_t out, round_mode_t rm) {
    // These arguments go straight to the layer, so the specs carry addresses alone, and type and
    // shape travel in the separate fields. The shift counts to the right here: 2 divides by 4,
    // whereas the integer requantisation writes the same shift as -2.
    layer_args a = {};
    a.op = OP_MULSHIFT;
    a.in[0].addr = kIn;
    a.out.addr = kOut;
    a.n = 1;
    a.c = 1;
    a.h = 1;
    a.w = count;
    a.multiplier = m;
    a.shift = s;
    a.in_dtype = in;
    a.scale_dtype = scale;
    a.out_dtype = out;
    a.round_mode = rm;
    return a;
}

TEST_F(QuantGlobalE2E, MultiplyShiftOfEightBitTensors) {
    const int count = 70000;
    std::vector<uint8_t> x(count);
    // 131 is odd, so all byte values occur, and with them both signs when the bytes are read as
    // INT8.
    for (int i = 0; i < count; i++) x[i] = (uint8_t)(i * 131 % 256);
    put_global(kIn, x);
    struct ms_case {
        const char *name;
        data_type_t in, scale, out;
        int m, s;
        round_mode_t rm;
    };
    // Each case covers another mix of signs and another rounding. In the first, -1 x 3 / 4 = -0.75
    // rounds to -1 and saturates at 0 in the unsigned output. In the last, 8 x -7 / 16 = -3.5 is a
    // tie and goes to the even -4.
    const ms_case cases[] = {
        {"signed to unsigned: work tile", DT_INT8, DT_INT8, DT_UINT8, 3, 2, RM_HALF_AWAY_FROM_ZERO},
        {"all unsigned", DT_UINT8, DT_UINT8, DT_UINT8, 5, 3, RM_HALF_UP},
        {"all signed", DT_INT8, DT_INT8, DT_INT8, -7, 4, RM_HALF_TO_EVEN},
    };
    for (const ms_case &c : cases) {
        guard_global(kOut, count + 64);
        ASSERT_EQ(qk_test::kernel_request(kKernel, mulshift_args(count, c.m, c.s, c.in, c.scale,
                                                                 c.out, c.rm)),
                  0)
            << c.name;
        const std::vector<uint8_t> got = get_global<uint8_t>(kOut, count);
        const bool in_signed = c.in == DT_INT8, out_signed = c.out == DT_INT8;
        for (int i = 0; i < count; i++) {
            // The uploaded bytes are the same for all cases; the input type decides how they are
            // read. The byte 200 counts as 200 when unsigned and as -56 when signed.
            const int64_t v = in_signed ? (int8_t)x[i] : x[i];
            const int64_t r = rshift_round(v * c.m, c.s, c.rm);
            const int64_t want = out_signed ? clamp64(r, -128, 127) : clamp64(r, 0, 255);
            // The output is fetched as raw bytes, so the expected value is narrowed to a byte as
            // well. An expected -4 is compared as 252.
            ASSERT_EQ(got[i], (uint8_t)want) << c.name << " " << i;
        }
        EXPECT_TRUE(guarded_global(kOut + count, 64)) << c.name;
    }
    qk_test::expect_kernel_refusal(
        kKernel, kMem, mulshift_args(16, 1, 0, DT_INT16, DT_INT8, DT_INT8, RM_HALF_UP), 233,
        qk_test::layer_request_re("firmware_core/src/global_layer/nodechip_mulshift_fix8b",
                                  "nodechip_mulshift_fix8b",
                                  "input_dtype == DT_INT8 || input_dtype == DT_UINT8"));
}

// ---- select ---------------------------------------------------------------------------------

layer_args select_args(const select_common_spec_t &p, int count, int cond_dtype) {
    // Tensor operands are packed directly behind the condition, and a constant operand takes no
    // slot. If the first operand is constant, the second moves up to in[1] and is read from kIn2;
    // if both are tensors, it is in[2] and is read from kTable. The tests must upload their data
    // to match.
    layer_args a = args_of(OP_SELECT, p);
    a.in[0] = qk_test::tensor_spec_of(kIn, cond_dtype, {count});
    int next = 1;
    if (!p.sel0_is_const) a.in[next++] = qk_test::tensor_spec_of(kIn2, QK_DTYPE_FP32, {count});
    if (!p.sel1_is_const)
        a.in[next] = qk_test::tensor_spec_of(next == 1 ? kIn2 : kTable, QK_DTYPE_FP32, {count});
    a.out = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP32, {count});
    return a;
}

TEST_F(QuantGlobalE2E, SelectByCondition) {
    put_global(kIn, std::vector<int32_t>{0, 1, 2, 0, -1});
    put_global(kIn2, std::vector<float>{1, 2, 3, 4, 5});
    // The first operand is the constant 5 and the second the tensor at kIn2. A non-zero condition
    // picks the first, so the zeros at positions 0 and 3 let 1 and 4 through.
    select_common_spec_t p = {1, 0, 5.0f, 0.0f};
    ASSERT_EQ(qk_test::kernel_request(kKernel, select_args(p, 5, QK_DTYPE_INT32)), 0);
    EXPECT_EQ(get_global<float>(kOut, 5), (std::vector<float>{1, 5, 5, 4, 5}));
    // Both operands constant.
    p = {1, 1, 2.5f, -1.5f};
    ASSERT_EQ(qk_test::kernel_request(kKernel, select_args(p, 5, QK_DTYPE_INT32)), 0);
    // The two constants differ, so the last element also shows that a negative condition counts as
    // true.
    EXPECT_EQ(get_global<float>(kOut, 5), (std::vector<float>{-1.5f, 2.5f, 2.5f, -1.5f, 2.5f}));
}

TEST_F(QuantGlobalE2E, SelectOfAHundredThousandElements) {
    const int count = 100000;
    std::vector<float> cond(count), a(count), b(count);
    for (int i = 0; i < count; i++) {
        // The condition cycles through -1, 0 and 1. The operands are i and -i, so the sign of a
        // result tells which of them was taken.
        cond[i] = (float)(i % 3) - 1.0f;
        a[i] = (float)i;
        b[i] = -(float)i;
    }
    put_global(kIn, cond);
    put_global(kIn2, a);
    put_global(kTable, b);
    guard_global(kOut, (size_t)count * 4 + 64);
    ASSERT_EQ(qk_test::kernel_request(kKernel, select_args({0, 0, 0, 0}, count, QK_DTYPE_FP32)),
              0);
    const std::vector<float> got = get_global<float>(kOut, count);
    // Every third element, starting at index 1, has condition 0 and takes the negative operand:
    // index 4 gives -4 and index 5 gives 5.
    for (int i = 0; i < count; i++) ASSERT_EQ(got[i], cond[i] != 0 ? a[i] : b[i]) << i;
    EXPECT_TRUE(guarded_global(kOut + (size_t)count * 4, 64));
}

}  // namespace

namespace {

// The runner's demo posts id 36 and checks the bytes it expects.
TEST(RequantRunnerDemo, DemoChecksTheRequantisationRequest) {
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    // The expected bytes follow from rounding before the offset is added: 2.5 goes to 3 and gives
    // 6, -2.5 goes to -3 and gives 0, -0.5 goes to -1 and gives 2, and 200 x 0.5 + 3 is 103.
    for (const char *line :
         {"demo: requant float (36) answers 0: ok\n",
          "demo: requant float: (5, -5, 7, 1, -1, 200) x 0.5 rounded half away from zero, plus "
          "3, gives INT8 (6, 0, 7, 4, 2, 103), the bytes behind untouched: ok\n",
          "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace

}  // namespace host_quant_global_end_to_end_test
