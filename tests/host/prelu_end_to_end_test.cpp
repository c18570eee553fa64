// PReLU end to end: the host runtime posts the requests of ids 13 (float)
// and 14 (8-bit), or a named kernel that runs the entry adaptor of the
// dynamic layer between tpu_initialize and tpu_poll; the firmware routes
// it, the engine threads compute, and the host reads global memory back and
// compares it with plain loops written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_prelu.h"
#include "nodechip_prelu_fix8b.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_prelu_end_to_end_test {

namespace {

using qk_test::get_global;
using qk_test::guard_global;
using qk_test::guarded_global;
using qk_test::put_global;

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The 16 MiB are split into 6 MiB for the input, 6 MiB for the output and 4 MiB for the slopes.
constexpr uint64_t kIn = G, kOut = G + (6u << 20), kSlope = G + (12u << 20);
constexpr const char *kKernel = "prelu_global_e2e";

// ---- the test kernel: the entry adaptor -------------------------------------------------

struct prelu_args {
    // Tells how many leading entries of shape are in use.
    int32_t dims;
    int32_t shape[8];
    int32_t dtype;  // qk_data_type_t
    prelu_spec_t spec;
};

void prelu_kernel(const void *record) {
    prelu_args a;
    // Copying the bytes out puts no demand on the alignment of the record. It also means
    // prelu_args has to stay trivially copyable.
    memcpy(&a, record, sizeof(a));
    // Exactly as many input specs as the layer may read: one when the slope
    // is shared.
    const size_t count = a.spec.channel_shared ? 1 : 2;
    // The array has exactly count elements, so reading in[1] with a shared slope would leave the
    // allocation. The trailing parentheses zero the specs.
    std::unique_ptr<tensor_spec_t[]> in(new tensor_spec_t[count]());
    // Clipped to 8 so that a larger dims cannot read past the shape array.
    std::vector<int> shape(a.shape, a.shape + std::min(a.dims, 8));
    in[0] = qk_test::tensor_spec_of(kIn, a.dtype, shape);
    // The slope is a one-dimensional tensor with one value for each channel; a shape without a
    // dimension 1 has a single channel.
    if (count == 2) in[1] = qk_test::tensor_spec_of(kSlope, a.dtype, {shape.size() > 1 ? shape[1] : 1});
    // Puts back the caller's own dims, which may be larger than the clipped shape vector.
    in[0].dims = a.dims;
    tensor_spec_t out = qk_test::tensor_spec_of(kOut, a.dtype, shape);
    // The entry runs between these two calls: tpu_initialize has to come before any command is
    // issued, and tpu_poll waits for the issued work, so the host does not read the output too
    // early.
    tpu_initialize();
    api_prelu_global(in.get(), &out, &a.spec);
    tpu_poll();
}

// ---- data and references ------------------------------------------------------------------

std::vector<float> random_floats(size_t n, float range, uint32_t seed) {
    // The fixed seed makes a run repeatable. The exact floats may differ between standard
    // libraries, which does no harm because the references are computed from the same vector.
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-range, range);
    std::vector<float> v(n);
    for (float &x : v) x = d(g);
    return v;
}

// Comparing bit patterns instead of floats tells -0 from +0, which compare equal as floats. That
// is what makes the relu rule of prelu_ref testable.
std::vector<uint32_t> bits(const std::vector<float> &v) {
    std::vector<uint32_t> out(v.size());
    memcpy(out.data(), v.data(), v.size() * 4);
    return out;
}

// min(x > 0 ? x : x * slope_c, limit) (no limit when limit <= 0), over
// (n, c, inner) elements. A single shared slope of 0 is a relu: +0 for every
// input at or below 0.
std::vector<float> prelu_ref(const std::vector<float> &x, const std::vector<float> &slope,
                             size_t c, size_t inner, float limit) {
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        // Dividing by inner gives the running channel number over all batches, and the remainder
        // by c starts again at channel 0 for each batch. With c = 2 and inner = 90000, element
        // 90000 is the first one of channel 1.
        const float s = slope.size() == 1 ? slope[0] : slope[i / inner % c];
        // Needs its own case because a negative input times 0.0f is -0, whose bits differ from the
        // +0 expected here.
        const bool relu = slope.size() == 1 && s == 0.0f;
        float v = x[i] > 0 ? x[i] : relu ? 0.0f : x[i] * s;
        // The limit also caps results that come from negative inputs: -5 with slope -1.5 gives
        // 7.5, which a limit of 6 cuts to 6.
        if (limit > 0 && v > limit) v = limit;
        y[i] = v;
    }
    return y;
}

// INT8: x > 0 ? x : saturate((x * slope) >> rshift, halves rounded up);
// then the limit when it lies in (0, 127].
std::vector<int8_t> prelu_int8_ref(const std::vector<int8_t> &x, const std::vector<int8_t> &slope,
                                   size_t c, size_t inner, int rshift, int limit) {
    std::vector<int8_t> y(x.size());
    for (size_t i = 0; i < x.size(); i++) {
        const int s = slope.size() == 1 ? slope[0] : slope[i / inner % c];
        int v = x[i];
        if (v <= 0) {
            const int64_t p = (int64_t)v * s;
            // Adding half of the divisor before the shift rounds halves towards plus infinity.
            // With rshift 2, a product of 6 (1.5) becomes 8 >> 2 = 2 and a product of -6 (-1.5)
            // becomes -4 >> 2 = -1. A shift of 0 skips this, since rshift - 1 would be negative.
            int64_t r = rshift ? (p + (int64_t(1) << (rshift - 1))) >> rshift : p;
            // Saturation is needed on the positive side too: -128 * -128 is 16384, and after a
            // shift by 2 the 4096 left becomes 127.
            v = (int)std::min<int64_t>(127, std::max<int64_t>(-128, r));
        }
        // Applied after saturation and to both branches, so a negative input with a negative slope
        // is capped as well.
        if (limit > 0 && limit <= 127 && v > limit) v = limit;
        y[i] = (int8_t)v;
    }
    return y;
}

// The fields the records of ids 13 and 14 share.
template <typename Rec>
Rec record_of(int n, int c, int h, int w, int shared) {
    // Starts from zeroes; the slope, limit and type fields are left for the two callers, because
    // their types differ between the records.
    Rec r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.slope_global_addr = kSlope;
    r.n = n;
    r.c = c;
    r.h = h;
    r.w = w;
    r.channel_shared = shared;
    return r;
}

// The scalar slope is meant for shared = 1. The per-channel tests pass 0 and put their slopes at
// kSlope instead.
qk_api_prelu_t prelu_record(int n, int c, int h, int w, int shared, float slope, float limit) {
    qk_api_prelu_t r = record_of<qk_api_prelu_t>(n, c, h, w, shared);
    r.slope = slope;
    r.upper_limit = limit;
    r.dtype = QK_DTYPE_FP32;
    return r;
}

// Slope and limit are plain integers here, and rshift scales the product down after the
// multiplication.
qk_api_prelu_fix8b_t fix8b_record(int n, int c, int h, int w, int shared, int slope, int rshift,
                                  int limit, int32_t dtype) {
    qk_api_prelu_fix8b_t r = record_of<qk_api_prelu_fix8b_t>(n, c, h, w, shared);
    r.slope = slope;
    r.rshift = rshift;
    r.upper_limit = limit;
    r.dtype = dtype;
    return r;
}

// Takes the size from the record type, so it is always the right one. The size refusals call
// qk_host_request directly to send a wrong one.
template <typename Rec>
int32_t request(uint32_t id, const Rec &rec) {
    return qk_host_request(0, id, &rec, sizeof(rec));
}

class PreluE2E : public qk_test::NodeE2E<kMem> {
protected:
    // Registers the kernel once for the whole suite. Tests outside this fixture that use it have
    // to register it themselves.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, prelu_kernel); }
};

// ---- id 13 ------------------------------------------------------------------------------

TEST_F(PreluE2E, PerChannelInTwoChannelSlices) {
    // 300 channels of 4 x 4 elements, 4800 in all, with one slope for each channel.
    const size_t count = 300 * 16;
    const std::vector<float> x = random_floats(count, 10.0f, 1);
    const std::vector<float> s = random_floats(300, 2.0f, 2);
    put_global(kIn, x);
    put_global(kSlope, s);
    guard_global(kOut, count * 4 + 64);
    testing::internal::CaptureStdout();
    // The scalar slope of 0 must have no effect here: using it instead of the table at kSlope
    // would turn the request into a relu and fail the comparison.
    EXPECT_EQ(request(QK_API_ID_PRELU, prelu_record(1, 300, 4, 4, 0, 0.0f, 6.0f)), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QK_API_ID_PRELU: qk_api_prelu\n"), std::string::npos) << out;
    EXPECT_EQ(get_global<uint32_t>(kOut, count), bits(prelu_ref(x, s, 300, 16, 6.0f)));
    EXPECT_TRUE(guarded_global(kOut + count * 4, 64));
}

TEST_F(PreluE2E, PerChannelCutAlongTheHeight) {
    // h x w = 90000 lies above 0xffff.
    const size_t count = 2 * 300 * 300;
    const std::vector<float> x = random_floats(count, 5.0f, 3);
    // The negative slope turns the negative inputs of channel 1 into positive results, up to 7.5,
    // and with a limit of 0 nothing caps them.
    const std::vector<float> s = {0.25f, -1.5f};
    put_global(kIn, x);
    put_global(kSlope, s);
    guard_global(kOut + count * 4, 64);
    EXPECT_EQ(request(QK_API_ID_PRELU, prelu_record(1, 2, 300, 300, 0, 0.0f, 0.0f)), 0);
    EXPECT_EQ(get_global<uint32_t>(kOut, count), bits(prelu_ref(x, s, 2, 90000, 0.0f)));
    EXPECT_TRUE(guarded_global(kOut + count * 4, 64));
}

TEST_F(PreluE2E, WithoutBatchesOnlyTheNameLine) {
    // Nothing may be written at all, so the guard starts at the output address itself.
    guard_global(kOut, 256);
    testing::internal::CaptureStdout();
    EXPECT_EQ(request(QK_API_ID_PRELU, prelu_record(0, 3, 4, 5, 0, 0.0f, 6.0f)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QK_API_ID_PRELU: qk_api_prelu\nexit api_route\n");
    EXPECT_TRUE(guarded_global(kOut, 256));
}

TEST_F(PreluE2E, EmptyExtentsIssueNothing) {
    guard_global(kOut, 256);
    for (int k = 0; k < 3; k++) {
        // Each pass sets one of c, h and w to 0 and keeps the others at 3, 4 and 5. With k % 2 as
        // the shared flag, the empty height goes through the shared form and the other two through
        // the per-channel form.
        const int e[3] = {k == 0 ? 0 : 3, k == 1 ? 0 : 4, k == 2 ? 0 : 5};
        testing::internal::CaptureStdout();
        EXPECT_EQ(request(QK_API_ID_PRELU, prelu_record(1, e[0], e[1], e[2], k % 2, 0.5f, 0.0f)),
                  0);
        // Ends the capture and drops the text; only the status and the untouched output count
        // here.
        testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(guarded_global(kOut, 256));
}

TEST_F(PreluE2E, SharedSlopes) {
    struct shared_case {
        const char *name;
        float slope, limit;
    };
    const shared_case cases[] = {
        {"slope 0 is a relu, limit 0 no limit", 0.0f, 0.0f},
        {"slope 0.25 with limit 3", 0.25f, 3.0f},
        {"slope -2 without limit", -2.0f, 0.0f},
    };
    const size_t count = 3 * 5 * 7 * 11;
    const std::vector<float> x = random_floats(count, 20.0f, 4);
    put_global(kIn, x);
    for (const shared_case &k : cases) {
        // Renewed for each case, so results left by the case before cannot pass for new ones.
        guard_global(kOut, count * 4 + 64);
        testing::internal::CaptureStdout();
        EXPECT_EQ(request(QK_API_ID_PRELU, prelu_record(3, 5, 7, 11, 1, k.slope, k.limit)), 0)
            << k.name;
        const std::string out = testing::internal::GetCapturedStdout();
        // 1155 is 3 * 5 * 7 * 11: with a shared slope the tensor is split as one flat run of
        // elements, without regard to channels.
        EXPECT_NE(out.find("[DBG] length split: total=1155"), std::string::npos) << out;
        // With a single slope the channel index is never computed, so c and inner are both just 1.
        EXPECT_EQ(get_global<uint32_t>(kOut, count), bits(prelu_ref(x, {k.slope}, 1, 1, k.limit)))
            << k.name;
        EXPECT_TRUE(guarded_global(kOut + count * 4, 64)) << k.name;
    }
}

// ---- id 14 ------------------------------------------------------------------------------

TEST_F(PreluE2E, Int8PerChannelAndShared) {
    // inner is the 2 x 3 plane of the record below, and count covers two batches, so the slope
    // table has to start again at channel 0 for the second one.
    const size_t c = 70, inner = 6, count = 2 * c * inner;
    const std::vector<int8_t> x = qk_test::random_int8(count, -128, 127, 5);
    const std::vector<int8_t> s = qk_test::random_int8(c, -128, 127, 6);
    put_global(kIn, x);
    // The table stays in place during the shared cases, where the scalar from the record has to be
    // used instead.
    put_global(kSlope, s);
    struct int8_case {
        const char *name;
        int shared, slope, limit;
    };
    // All cases use a shift of 2. With the shared slope 37, an input of -3 gives -111, and (-111 +
    // 2) >> 2 is -28. A limit of 200 lies above 127 and is therefore ignored.
    const int8_case cases[] = {
        {"per channel", 0, 0, 0},
        {"per channel, limit 100", 0, 0, 100},
        {"shared 37", 1, 37, 0},
        {"shared -5, limit 200 is no limit", 1, -5, 200},
        {"shared 0 is a relu", 1, 0, 0},
    };
    for (const int8_case &k : cases) {
        guard_global(kOut, count + 64);
        testing::internal::CaptureStdout();
        EXPECT_EQ(request(QK_API_ID_PRELU_FIX8B,
                          fix8b_record(2, (int)c, 2, 3, k.shared, k.slope, 2, k.limit,
                                       QK_DTYPE_INT8)),
                  0)
            << k.name;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("QK_API_ID_PRELU_FIX8B: qk_api_prelu_fix8b\n"), std::string::npos);
        // A one-element vector selects the shared form of the reference.
        const std::vector<int8_t> slope = k.shared ? std::vector<int8_t>{(int8_t)k.slope} : s;
        EXPECT_EQ(get_global<int8_t>(kOut, count), prelu_int8_ref(x, slope, c, inner, 2, k.limit))
            << k.name;
        EXPECT_TRUE(guarded_global(kOut + count, 64)) << k.name;
    }
}

TEST_F(PreluE2E, Uint8IsCopied) {
    std::vector<uint8_t> x(3 * 4 * 5);
    // 37 is odd, so the 60 values are all different modulo 256 and a misplaced byte shows up.
    for (size_t i = 0; i < x.size(); i++) x[i] = (uint8_t)(i * 37 + 11);
    put_global(kIn, x);
    // Unsigned input has no values below 0, so neither these slopes nor the scalar 3 with its
    // shift of 1 may change anything.
    put_global(kSlope, std::vector<uint8_t>(4, 200));
    for (int shared : {0, 1}) {
        // 128 bytes cover the 60 output bytes and the 64 checked behind them.
        guard_global(kOut, 128);
        testing::internal::CaptureStdout();
        EXPECT_EQ(request(QK_API_ID_PRELU_FIX8B,
                          fix8b_record(3, 4, 5, 1, shared, 3, 1, 0, QK_DTYPE_UINT8)),
                  0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(get_global<uint8_t>(kOut, x.size()), x) << shared;
        EXPECT_TRUE(guarded_global(kOut + x.size(), 64));
    }
}

// ---- the entry adaptor ------------------------------------------------------------------

TEST_F(PreluE2E, EntryFoldsSixDimensions) {
    prelu_args a = {};
    a.dims = 6;
    const int shape[6] = {1, 8, 2, 3, 4, 5};
    // Fills six of the eight entries; the last two stay 0 and lie outside dims.
    memcpy(a.shape, shape, sizeof(shape));
    a.dtype = QK_DTYPE_FP32;
    a.spec.relu_upper_limit = 4.0f;
    // 8 channels with 2 * 3 * 4 * 5 = 120 elements each. channel_shared stays 0, so the kernel
    // passes a second spec for the slopes.
    const size_t count = 8 * 120;
    const std::vector<float> x = random_floats(count, 8.0f, 7);
    const std::vector<float> s = random_floats(8, 1.0f, 8);
    put_global(kIn, x);
    put_global(kSlope, s);
    guard_global(kOut, count * 4 + 64);
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    // (1, 8, 2, 60): the slope follows dimension 1.
    EXPECT_EQ(get_global<uint32_t>(kOut, count), bits(prelu_ref(x, s, 8, 120, 4.0f)));
    EXPECT_TRUE(guarded_global(kOut + count * 4, 64));
}

TEST_F(PreluE2E, EntrySharedSlopeReadsNoSlopeSpec) {
    prelu_args a = {};
    a.dims = 3;
    a.shape[0] = 2;
    a.shape[1] = 3;
    a.shape[2] = 50;
    a.dtype = QK_DTYPE_FP32;
    a.spec.slope_val = 0.125f;
    // Makes the kernel allocate a single input spec, so the slope has to come from slope_val.
    a.spec.channel_shared = 1;
    const std::vector<float> x = random_floats(300, 8.0f, 9);
    put_global(kIn, x);
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    // The limit was left at 0, which the reference also takes as no limit.
    EXPECT_EQ(get_global<uint32_t>(kOut, 300), bits(prelu_ref(x, {0.125f}, 1, 1, 0.0f)));
}

TEST_F(PreluE2E, EntryTruncatesTheEightBitScalars) {
    prelu_args a = {};
    a.dims = 2;
    a.shape[0] = 4;
    a.shape[1] = 40;
    a.dtype = QK_DTYPE_INT8;
    // Truncation towards zero makes this -1 and the limit below 6; rounding to nearest would give
    // -2 and 7.
    a.spec.slope_val = -1.7f;
    a.spec.relu_upper_limit = 6.9f;
    a.spec.channel_shared = 1;
    a.spec.round_mode = QK_RM_HALF_UP;
    const std::vector<int8_t> x = qk_test::random_int8(160, -128, 127, 10);
    put_global(kIn, x);
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    // With slope -1 and a shift of 0, an input of -4 becomes 4, while -128 becomes 128, saturates
    // to 127 and is then capped at 6.
    EXPECT_EQ(get_global<int8_t>(kOut, 160), prelu_int8_ref(x, {-1}, 1, 1, 0, 6));
}

TEST(PreluRunnerTest, DemoRunsItsPreluRequest) {
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    // Each line is searched for on its own, so their order in the output is not checked.
    for (const char *line :
         {"demo: prelu (13) answers 0: ok\n",
          "demo: prelu: min(x > 0 ? x : x * slope_c, 6) of 4 channels of 10 FP32 values, the "
          "bytes behind them untouched: ok\n",
          "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

TEST(PreluDeathTest, Refusals) {
    // This test does not use the fixture, so each death statement opens the device itself inside
    // its child process.
    const qk_api_prelu_t rec = prelu_record(1, 2, 3, 4, 0, 0.0f, 0.0f);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_PRELU, &rec, 52);
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("QK_API_ID_PRELU: qk_api_prelu\n"
                                   "[ERR] firmware_core/include/nodechip_prelu:" +
                                   std::to_string(QK_API_PRELU_SIZE_LINE) +
                                   ": qk_api_prelu: Assertion \"size == "
                                   "sizeof(qk_api_prelu_t)\" failed.\n"));
    // A valid record, sent with a size of 56 that differs from sizeof, so the size is all there is
    // to refuse.
    const qk_api_prelu_fix8b_t rec8 = fix8b_record(1, 2, 3, 4, 0, 0, 0, 0, QK_DTYPE_INT8);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_PRELU_FIX8B, &rec8, 56);
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] firmware_core/include/nodechip_prelu_fix8b:" +
                                   std::to_string(QK_API_PRELU_FIX8B_SIZE_LINE) +
                                   ": qk_api_prelu_fix8b: Assertion \"size == "
                                   "sizeof(qk_api_prelu_fix8b_t)\" failed.\n"));
    qk_api_prelu_t bad_type = rec;
    // A type code that tpu_type_convert does not know; the other fields stay valid.
    bad_type.dtype = 11;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    request(QK_API_ID_PRELU, bad_type);
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] kernel/include/tpu_utils:22: tpu_type_convert: "
                                   "Assertion \"0\" failed.\n"));
    // A negative extent, whatever the switch.
    const qk_api_prelu_t negative = prelu_record(1, 2, -3, 4, 0, 0.0f, 0.0f);
    // Exit code 255 is expected even with the switch off, unlike the assertions that end with 233.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    forbid_atomic_cmodel_assert();
                    request(QK_API_ID_PRELU, negative);
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_prelu",
                                          "nodechip_prelu", "n >= 0 && c >= 0 && h >= 0 && w >= 0"));
    // A 4-bit type has no byte size to plan channel slices with, whatever
    // the switch; a plane of 2^62 elements in 2^31 - 1 channels has a batch
    // stride past the DMA field.
    qk_api_prelu_t four = rec;
    // channel_shared is 0 in the copied record, so the request reaches the per-channel planning
    // that needs the byte size.
    four.dtype = QK_DTYPE_INT4;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    forbid_atomic_cmodel_assert();
                    request(QK_API_ID_PRELU, four);
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_prelu",
                                          "nodechip_prelu_channel_no_shared",
                                          "tpu_data_type_size(dtype) > 0"));
    // The product of the three extents is close to 2^93 and does not fit in 64 bits, yet the
    // refusal expected is still the one for the stride limit.
    const qk_api_prelu_t vast =
        prelu_record(1, 2147483647, 2147483647, 2147483647, 0, 0.0f, 0.0f);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    request(QK_API_ID_PRELU, vast);
                }),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re("firmware_core/src/global_layer/nodechip_prelu",
                                          "nodechip_prelu_channel_no_shared",
                                          "c * h * w <= (2147483647)"));
    // An unknown rounding code in the entry's 8-bit form.
    tpu_register_kernel_func(kKernel, prelu_kernel);
    prelu_args a = {};
    a.dims = 1;
    a.shape[0] = 8;
    a.dtype = QK_DTYPE_INT8;
    a.spec.channel_shared = 1;
    // A code that tpu_round_mode_convert does not accept. The integer type matters, because the
    // rounding mode belongs to the entry's 8-bit form.
    a.spec.round_mode = 4;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_test::kernel_request(kKernel, a);
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] kernel/include/tpu_utils:56: tpu_round_mode_convert: "
                                   "Assertion \"0\" failed.\n"));
}

}  // namespace

}  // namespace host_prelu_end_to_end_test
