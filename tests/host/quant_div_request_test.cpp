// The quantised-division request end to end: the host runtime posts the
// record through the ring, the router runs the handler, the layer streams
// global memory through local memory in its pipeline on the engine threads,
// and the host reads the quotients back. Also the empty request, the size
// check, refused ranges and data types.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "nodechip_quant_div.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "store_cmd.h"

namespace host_quant_div_request_test {

namespace {

// The refusal test spells this size out as 0x1000000 in the message it expects, so a change here
// needs the same change there.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Input and output lie 8 MiB apart. The largest tensor here, 300005 words of 4 bytes, takes about
// 1.2 MB, so an input does not reach into the output region.
constexpr uint64_t kIn = G, kOut = G + (8ull << 20);

qk_api_quant_div_t record(uint64_t count, int32_t divisor, int32_t mode, int32_t in_dt,
                          int32_t out_dt, uint64_t in = kIn, uint64_t out = kOut) {
    // Value-initialising the record clears whatever the assignments below leave out before its
    // bytes are posted.
    qk_api_quant_div_t r = {};
    r.input_global_addr = in;
    r.output_global_addr = out;
    r.count = count;
    r.divisor = divisor;
    r.quant_mode = mode;
    r.input_dtype = in_dt;
    r.output_dtype = out_dt;
    return r;
}

// The assertion in here is fatal to this function alone: on a failed copy put returns and the
// calling test runs on, marked as failed.
template <typename T>
void put(uint64_t addr, const std::vector<T> &v) {
    ASSERT_EQ(qk_host_s2d(0, addr, v.data(), v.size() * sizeof(T)), 0);
}
template <typename T>
std::vector<T> get(uint64_t addr, size_t count) {
    std::vector<T> v(count);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // After a failed read the vector still goes back to the caller.
    EXPECT_EQ(qk_host_d2s(0, v.data(), addr, count * sizeof(T)), 0);
    return v;
}

// x / d rounded half away from zero, in integers.
int64_t div_half_away(int64_t x, int64_t d) {
    // Works on the magnitude and puts the sign back at the end, so ties move away from zero on
    // both sides: for -7 / 2, a is 7, q is (14 + 2) / 4 = 4 and the result is -4. The divisor must
    // be positive, since only the sign of x is taken off.
    const int64_t a = x < 0 ? -x : x, q = (2 * a + d) / (2 * d);
    return x < 0 ? -q : q;
}

// What one posted request leaves behind: the answer, the text printed meanwhile and the number of
// command words recorded for the two engines. The answer starts at -1 so that a default outcome
// does not look like success.
struct outcome {
    int32_t ret = -1;
    std::string text;
    size_t bd_words = 0, gdma_words = 0;
};

// Posts one record with the store command allowed just for the length of the request. The
// recording has to exist before the request and is read before it leaves scope, which is why its
// sizes are copied into the outcome here. The size is passed apart from the record so that a test
// can post fewer bytes than the record has.
outcome post(const void *rec, uint32_t size) {
    outcome r;
    qk_test::SwitchGuard guard;
    allow_store_cmd();
    qk_test::Recording recording(false, true);
    testing::internal::CaptureStdout();
    r.ret = qk_host_request(0, QK_API_ID_QUANT_DIV, rec, size);
    r.text = testing::internal::GetCapturedStdout();
    forbid_store_cmd();
    r.bd_words = recording.bd_words.size();
    r.gdma_words = recording.gdma_words.size();
    return r;
}

class QuantDivRequest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Some tests switch the assert off in this process. Switching it on again here keeps the
        // next test from inheriting that state.
        allow_atomic_cmodel_assert();
        qk_host_close(0);
    }
};

TEST_F(QuantDivRequest, FourSlicesRoundedHalfAwayFromZero) {
    const size_t count = 300005;
    std::vector<int32_t> x(count);
    // The remainder runs from 0 to 2^21 - 2, so the inputs lie between -(2^20 - 1) and 2^20 - 1,
    // with both signs present and magnitudes that FP32 holds exactly. The first is 5 - 1048575 =
    // -1048570.
    for (size_t i = 0; i < count; i++)
        x[i] = (int32_t)(((int64_t)i * 7919 * 31 + 5) % ((1 << 21) - 1) - ((1 << 20) - 1));
    put(kIn, x);
    // The pattern covers the output and 64 words behind it. Those words must still hold it after
    // the request, which shows that the last short slice does not write past the count.
    put(kOut, std::vector<uint32_t>(count + 64, 0xa5a5a5a5u));
    const qk_api_quant_div_t rec = record(count, 7, 2, QK_DTYPE_INT32, QK_DTYPE_INT32);
    const outcome r = post(&rec, sizeof(rec));
    ASSERT_EQ(r.ret, 0);
    // Quotients of odd divisors never tie, so the engine's division rounds
    // them like the exact one.
    const std::vector<int32_t> y = get<int32_t>(kOut, count + 64);
    // For the first input, -1048570 / 7 is about -149795.71, and the reference gives -((2097140 +
    // 7) / 14) = -149796.
    for (size_t i = 0; i < count; i++) ASSERT_EQ(y[i], div_half_away(x[i], 7)) << i;
    for (size_t i = count; i < count + 64; i++) ASSERT_EQ((uint32_t)y[i], 0xa5a5a5a5u) << i;

    // Searching backwards from position 0 can match at index 0 alone, so this tests that the text
    // starts with the line.
    EXPECT_EQ(r.text.rfind("QK_API_ID_QUANT_DIV: qk_api_quant_div\n", 0), 0u) << r.text;
    // Each processed value is the sum of the slices before it: 262144 + 36864 = 299008, then + 992
    // = 300000, and the last 5 elements complete 300005. Another count or slice size in the layer
    // changes these lines.
    for (const char *slice : {"processed=0, slice=262144\n", "processed=262144, slice=36864\n",
                              "processed=299008, slice=992\n", "processed=300000, slice=5\n"})
        EXPECT_NE(r.text.find(std::string("[DBG] len=300005, ") + slice), std::string::npos)
            << slice << r.text;
    // Counts the progress lines by searching on from one character after each match. The loop
    // above looks for four particular lines, while this count also rules out extra ones.
    size_t updates = 0;
    for (size_t at = r.text.find("[DBG] len="); at != std::string::npos;
         at = r.text.find("[DBG] len=", at + 1))
        updates++;
    EXPECT_EQ(updates, 5u) << "four slices and the end" << r.text;
    const std::string tail = "exit api_route\n";
    // Must come before the substr below, because the unsigned subtraction would wrap if the text
    // were shorter than the tail.
    ASSERT_GE(r.text.size(), tail.size());
    EXPECT_EQ(r.text.substr(r.text.size() - tail.size()), tail);
}

TEST_F(QuantDivRequest, ModesAndTypes) {
    const size_t count = 5000;
    std::vector<int32_t> x(count);
    // The inputs stay within -100000 and 100000, so both signs go through the signed cases.
    for (size_t i = 0; i < count; i++) x[i] = (int32_t)((int64_t)i * 48271 % 200001 - 100000);
    struct div_case {
        int32_t mode, in_dt, out_dt, divisor;
    };
    // Each case needs its own expectation below: mode 0 leaves a float quotient, mode 1 adds one
    // half and truncates, and mode 2 rounds half away from zero. The negative divisor is paired
    // with mode 1, because div_half_away takes positive divisors.
    const div_case cases[] = {{1, QK_DTYPE_INT32, QK_DTYPE_INT32, -7},
                              {2, QK_DTYPE_INT32, QK_DTYPE_UINT32, 9},
                              {0, QK_DTYPE_INT32, QK_DTYPE_FP32, 13},
                              {2, QK_DTYPE_UINT32, QK_DTYPE_INT32, 5}};
    for (const div_case &k : cases) {
        std::vector<int32_t> in = x;
        // The same words are read as unsigned in this case, so negative inputs become their
        // magnitudes. Otherwise the engine would see values near 2^32 while the reference worked
        // with negative ones.
        if (k.in_dt == QK_DTYPE_UINT32)
            for (int32_t &v : in) v = v < 0 ? -v : v;
        put(kIn, in);
        const qk_api_quant_div_t rec = record(count, k.divisor, k.mode, k.in_dt, k.out_dt);
        ASSERT_EQ(post(&rec, sizeof(rec)).ret, 0);
        for (size_t i = 0; i < count; i++) {
            const double q = (double)in[i] / k.divisor;
            if (k.mode == 0) {
                const float got = get<float>(kOut + 4 * i, 1)[0];
                // The relative part of the tolerance allows for FP32 rounding. The absolute part
                // keeps the bound from shrinking to nothing when the quotient is 0.
                ASSERT_NEAR(got, q, std::fabs(q) * 1e-6 + 1e-6) << i;
                continue;
            }
            // Truncation after adding one half is not symmetric: 19 / 7 = 2.71 becomes 3.21 and
            // then 3, but -2.71 becomes -2.21 and then -2.
            int64_t want = k.mode == 1 ? (int64_t)std::trunc(q + 0.5) : div_half_away(in[i], k.divisor);
            // An unsigned output saturates negative quotients at 0, so -18 / 9 is expected as 0
            // rather than as the wrapped bits of -2.
            if (k.out_dt == QK_DTYPE_UINT32) want = want < 0 ? 0 : want;
            const int64_t got = k.out_dt == QK_DTYPE_UINT32 ? (int64_t)get<uint32_t>(kOut + 4 * i, 1)[0]
                                                            : get<int32_t>(kOut + 4 * i, 1)[0];
            ASSERT_EQ(got, want) << "mode " << k.mode << " at " << i;
        }
    }
}

// A divisor of 0 divides as the engine's division does: no special case.
TEST_F(QuantDivRequest, DivisorZero) {
    put(kIn, std::vector<int32_t>{7, -7, 0, 1});
    // Mode 0 with an FP32 output shows the raw quotients: infinities with the sign of the
    // dividend, and NaN for 0 / 0.
    qk_api_quant_div_t rec = record(4, 0, 0, QK_DTYPE_INT32, QK_DTYPE_FP32);
    ASSERT_EQ(post(&rec, sizeof(rec)).ret, 0);
    const std::vector<float> y = get<float>(kOut, 4);
    EXPECT_TRUE(std::isinf(y[0]) && y[0] > 0);
    EXPECT_TRUE(std::isinf(y[1]) && y[1] < 0);
    EXPECT_TRUE(std::isnan(y[2]));
    EXPECT_TRUE(std::isinf(y[3]) && y[3] > 0);
    rec = record(4, 0, 2, QK_DTYPE_INT32, QK_DTYPE_INT32);
    ASSERT_EQ(post(&rec, sizeof(rec)).ret, 0);
    // The 0 / 0 element, q[2], is left out of the integer checks below.
    const std::vector<int32_t> q = get<int32_t>(kOut, 4);
    // The infinities saturate in the cast back.
    EXPECT_EQ(q[0], INT32_MAX);
    EXPECT_EQ(q[1], INT32_MIN);
    EXPECT_EQ(q[3], INT32_MAX);
}

TEST_F(QuantDivRequest, EmptyRequestIssuesNothing) {
    put(kOut, std::vector<uint32_t>(16, 0x11111111u));
    const qk_api_quant_div_t rec = record(0, 7, 2, QK_DTYPE_INT32, QK_DTYPE_INT32);
    const outcome r = post(&rec, sizeof(rec));
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.bd_words, 0u);
    EXPECT_EQ(r.gdma_words, 0u);
    // The whole text is compared, so a progress line for an empty tensor would fail here too.
    EXPECT_EQ(r.text, "QK_API_ID_QUANT_DIV: qk_api_quant_div\nexit api_route\n");
    for (uint32_t v : get<uint32_t>(kOut, 16)) EXPECT_EQ(v, 0x11111111u);
}

TEST_F(QuantDivRequest, ShortRecordIsRefused) {
    const qk_api_quant_div_t rec = record(4, 7, 2, QK_DTYPE_INT32, QK_DTYPE_INT32);
    const std::string re = qk_test::request_re("firmware_core/include/nodechip_quant_div",
                                               "qk_api_quant_div",
                                               std::to_string(QK_API_QUANT_DIV_SIZE_LINE),
                                               "size == sizeof(qk_api_quant_div_t)");
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_QUANT_DIV, &rec, 36)),
                ::testing::ExitedWithCode(233), re.substr(1));
}

// With the switch off a short record reads as zero-padded: the missing
// output type is code 0, FP32, which mode 0 writes.
TEST_F(QuantDivRequest, ShortRecordWithTheSwitchOffReadsZeros) {
    put(kIn, std::vector<int32_t>{7, -7, 100, 1});
    // The record asks for INT32 output, but that field lies beyond the 36 bytes posted. The
    // handler therefore sees 0 in its place, and the results come back as floats such as 7 / 2 =
    // 3.5.
    const qk_api_quant_div_t rec = record(4, 2, 0, QK_DTYPE_INT32, QK_DTYPE_INT32);
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(post(&rec, 36).ret, 0);
    const std::vector<float> y = get<float>(kOut, 4);
    const float want[] = {3.5f, -3.5f, 50.0f, 0.5f};
    for (int i = 0; i < 4; i++) EXPECT_NEAR(y[i], want[i], std::fabs(want[i]) * 1e-6) << i;
}

// Ranges outside global memory are refused before any transfer, whatever
// the switch says.
TEST_F(QuantDivRequest, RangesOutsideGlobalMemoryAreRefused) {
    struct range_case {
        const char *name;
        qk_api_quant_div_t rec;
    };
    // The first output starts 400 bytes before the end but needs 4000. The second count times 4 is
    // 2^64 + 4, which is just 4 in 64 bits, so a wrapped product would look like a tiny range. The
    // third range starts 64 bytes too low and ends exactly at the first valid address.
    const range_case cases[] = {
        {"output past the end", record(1000, 7, 2, QK_DTYPE_INT32, QK_DTYPE_INT32, kIn,
                                       G + kMem - 400)},
        {"byte count wraps", record((1ull << 62) + 1, 7, 2, QK_DTYPE_INT32, QK_DTYPE_INT32)},
        {"input below global memory", record(16, 7, 2, QK_DTYPE_INT32, QK_DTYPE_INT32, G - 64)},
    };
    for (bool on : {true, false}) {
        for (const range_case &k : cases) {
            const std::string re =
                qk_test::re_escape("ASSERT firmware_core/src/local_layer/nodechip_quant_div_local: "
                                   "nodechip_quant_div: ") +
                "[0-9]+" +
                qk_test::re_escape(": addr >= GLOBAL_MEM_START_ADDR && addr + count * dtype_size "
                                   "<= GLOBAL_MEM_START_ADDR + global_mem_size\nASSERT info: addr = ") +
                "0x[0-9a-f]+, count = [0-9]+, dtype_size = 4, global_mem_size = 0x1000000\n"
                "Obtained ([1-9]|10) stack frames\\.\n";
            // The statement runs in a child process, so the switch and the recording set up here
            // do not reach the parent or the next case.
            EXPECT_EXIT(QK_DEATH({
                            if (!on) forbid_atomic_cmodel_assert();
                            qk_test::SwitchGuard guard;
                            allow_store_cmd();
                            qk_test::Recording recording(false, true);
                            qk_host_request(0, QK_API_ID_QUANT_DIV, &k.rec, sizeof(k.rec));
                        }),
                        ::testing::ExitedWithCode(255), re)
                << k.name;
        }
    }
}

TEST_F(QuantDivRequest, UnknownDataTypes) {
    // One record meets two different refusals. With the switch on, the conversion of code 11 ends
    // the process with status 233. With it off, the request gets as far as the division's own type
    // check and ends with 255.
    const qk_api_quant_div_t rec = record(16, 7, 2, 11, QK_DTYPE_INT32);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_QUANT_DIV, &rec, sizeof(rec))),
                ::testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0")
                    .substr(1));
    // With the switch off the code reads as FP32, which the division refuses.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    qk_host_request(0, QK_API_ID_QUANT_DIV, &rec, sizeof(rec));
                }),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re("firmware_core/src/local_layer/nodechip_quant_div_local",
                                   "nodechip_quant_div_local", "[0-9]+",
                                   "in_dtype == DT_INT32 || in_dtype == DT_UINT32", "none.")
                    .substr(1));
}

TEST(QuantDivRunner, DemoChecksOneDivision) {
    // Starts at a failing value, so a status that is not filled in cannot pass for success.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line : {"QK_API_ID_QUANT_DIV: qk_api_quant_div\n",
                             "demo: quantised division (64) answers 0: ok\n",
                             "demo: quantised division: 7, -7, 100, -100, 0, 999998 by 2, rounded "
                             "half away from zero: ok\n",
                             "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace

}  // namespace host_quant_div_request_test
