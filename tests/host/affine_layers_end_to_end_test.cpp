// Per-channel affine global layers, end to end: the host runtime posts the
// batchnorm request (id 26), or a named kernel that runs the entry adaptor
// between tpu_initialize and tpu_poll; the firmware routes it, the engine
// threads compute, and the host reads global memory back and compares it
// with plain per-channel loops written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "conv_asym_test_util.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "fullnet_test_util.h"
#include "layer_test_util.h"
#include "nodechip_batchnorm_parallel.h"
#include "nodechip_bnscale_fix8b.h"
#include "nodechip_scale.h"
#include "nodechip_scalelut.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_affine_layers_end_to_end_test {

namespace {

// The regions below share one 16 MiB device memory opened by qk_host_open. A new case has to fit
// them: input from G up to kA at 3 MiB, output from kOut at 4 MiB up to kS at 8 MiB. The largest
// float input here, {1, 70, 30, 300}, takes 630000 x 4 = 2520000 bytes, below the 3145728
// available.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// kA and kB lie 0x10000 bytes apart, so the first table may hold at most 16384 FP32 values before
// it runs into the second.
constexpr uint64_t kIn = G, kA = G + (3u << 20), kB = G + (3u << 20) + 0x10000,
                   kOut = G + (4u << 20);
constexpr const char *kKernel = "affine_layers_e2e";

// ---- the test kernel --------------------------------------------------------------------

struct bn_args {
    int32_t dims;
    int32_t shape[8];
    int32_t dtype;  // API code
    int32_t if_relu;
    float limit;
};

// Runs api_batchnorm_global the way a user kernel would. Addresses are fixed by the constants
// above and the record brings the shape, type and ReLU settings, so a test must place its data at
// kIn, kA and kB before it sends the request.
void bn_kernel(const void *record) {
    bn_args a;
    // Copying into a typed local makes no assumption about the alignment of the record's bytes.
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in[3] = {}, out = {};
    in[0].addr = kIn;
    in[0].dtype = a.dtype;
    in[0].dims = a.dims;
    // The length is that of the destination, so the shape array in bn_args must never be shorter
    // than the one in tensor_spec_t, or the copy reads past it. Entries past dims are zero because
    // the tests start from a zeroed record.
    memcpy(in[0].shape, a.shape, sizeof(in[0].shape));
    in[1].addr = kA;
    in[2].addr = kB;
    out.addr = kOut;
    const batchnorm_spec_t p = {a.if_relu, a.limit};
    tpu_initialize();
    api_batchnorm_global(in, &out, &p);
    tpu_poll();
}

// Inputs take at most 3 MiB (to kA), outputs at most 4 MiB (kOut to kS).

// ---- data and references ------------------------------------------------------------------

using qk_test::get_global;
using qk_test::guard_global;
using qk_test::guarded_global;
using qk_test::put_global;

// Uniform values in [-range, range) from a fixed seed, so a failing case fails again with the same
// data. Cases use different seeds for input and tables, which keeps a mix-up of two buffers from
// going unnoticed.
std::vector<float> random_floats(size_t n, float range, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-range, range);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = d(g);
    return v;
}

// Results are compared as bit patterns rather than as floats: 0 and -0 then count as different,
// and a NaN can equal itself.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// (x + a[c]) x b[c], each step rounded once, then the ReLU and the limit.
std::vector<uint32_t> batchnorm_ref(const std::vector<float> &x, const std::vector<float> &a,
                                    const std::vector<float> &b, size_t n, size_t c,
                                    size_t inner, bool relu, float limit) {
    // The result starts at the size of x, so n x c x inner must equal x.size(). The order is that
    // of global memory, n then c then the plane.
    std::vector<uint32_t> y(x.size());
    for (size_t i = 0; i < n; i++)
        for (size_t k = 0; k < c; k++)
            for (size_t j = 0; j < inner; j++) {
                // With c 3 and inner 20, element 5 of channel 2 in batch 1 is (1 x 3 + 2) x 20 + 5
                // = 105.
                const size_t at = (i * c + k) * inner + j;
                // The volatile store forces the sum to be rounded to FP32 before the
                // multiplication. Without it a compiler that keeps extra precision could differ
                // from the device in the last bit, and the comparison is exact.
                volatile float t = x[at] + a[k];
                float v = t * b[k];
                if (relu) {
                    // The negated comparison also sends a NaN to 0, which v <= 0 would not do.
                    if (!(v > 0.0f)) v = 0.0f;  // -0 becomes 0 too
                    // A limit of 0 means no upper bound, not a clamp to 0; the case with ReLU and
                    // limit 0 depends on this.
                    if (limit > 0.0f && v > limit) v = limit;
                }
                y[at] = bits(v);
            }
    return y;
}

template <typename Rec>
int32_t request(uint32_t id, const Rec &rec) {
    // The size sent is that of the deduced type, so callers must hand over the record itself. A
    // pointer would compile too, but would send the size of a pointer, and the firmware checks the
    // size.
    return qk_host_request(0, id, &rec, sizeof(rec));
}

qk_api_batchnorm_forward_inference_parallel_t bn_record(int n, int c, int h, int w, int relu,
                                                        float limit) {
    qk_api_batchnorm_forward_inference_parallel_t r = {};
    r.input_global_addr = kIn;
    r.a_global_addr = kA;
    r.b_global_addr = kB;
    r.output_global_addr = kOut;
    r.n = n;
    r.c = c;
    r.h = h;
    r.w = w;
    r.if_relu = relu;
    r.relu_upper_limit = limit;
    r.dtype = QK_DTYPE_FP32;
    return r;
}

// Opens a fresh device for each test and closes it afterwards. If the open fails, the fatal
// assertion in SetUp keeps the test body from running, while TearDown still runs.
class AffineLayersE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, bn_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // A test may have turned the check switch off with forbid_atomic_cmodel_assert. It is
        // turned on again here, before the close, so that the setting does not leak into the next
        // test.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// ---- batchnorm ------------------------------------------------------------------------------

TEST_F(AffineLayersE2E, BatchnormRequestWithReluAndLimit) {
    struct bn_case {
        int n, c, h, w, relu;
        float limit;
    };
    const bn_case cases[] = {
        {2, 3, 4, 5, 1, 6.0f},   // the plain case
        {2, 3, 4, 5, 1, 0.0f},   // relu only
        {2, 3, 4, 5, 0, 6.0f},   // no relu: the limit is not read
        {1, 70, 3, 7, 1, 2.0f},  // two channels per lane
    };
    for (const bn_case &k : cases) {
        const size_t inner = (size_t)k.h * k.w, count = (size_t)k.n * k.c * inner;
        // The reference needs one a and one b per channel, while x covers the whole shape. All
        // three are written before the request, since the firmware reads them from global memory.
        const std::vector<float> x = random_floats(count, 10.0f, 11);
        const std::vector<float> a = random_floats((size_t)k.c, 3.0f, 12);
        const std::vector<float> b = random_floats((size_t)k.c, 2.0f, 13);
        put_global(kIn, x);
        put_global(kA, a);
        put_global(kB, b);
        // The guard pattern covers the output and 64 bytes behind it. A write past the end shows
        // in the check of the tail, and an element that was never written shows in the comparison
        // of the values.
        guard_global(kOut, count * 4 + 64);
        EXPECT_EQ(request(QK_API_ID_BN_FWD_INF_PARALLEL,
                          bn_record(k.n, k.c, k.h, k.w, k.relu, k.limit)),
                  0);
        EXPECT_EQ(get_global<uint32_t>(kOut, count),
                  batchnorm_ref(x, a, b, (size_t)k.n, (size_t)k.c, inner, k.relu != 0, k.limit))
            << k.c << " " << k.relu << " " << k.limit;
        EXPECT_TRUE(guarded_global(kOut + count * 4, 64));
    }
}

}  // namespace

namespace {

TEST_F(AffineLayersE2E, BatchnormWithoutBatchesDoesNothing) {
    // With n 0 the output has no elements, so even the first bytes at kOut must keep the guard.
    // The captured text must match whole, which rules out any further line from the layer.
    guard_global(kOut, 256);
    testing::internal::CaptureStdout();
    EXPECT_EQ(request(QK_API_ID_BN_FWD_INF_PARALLEL, bn_record(0, 3, 4, 5, 1, 6.0f)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QK_API_ID_BN_FWD_INF_PARALLEL: qk_api_batchnorm_forward\nexit api_route\n");
    EXPECT_TRUE(guarded_global(kOut, 256));
}

// The entry folds the shape: {2, 3} is n 2, c 3, h 1, w 1 and {1, 16, 4, 5, 6}
// is n 1, c 16, h 4, w 30; the channel of every element shows in its value.
TEST_F(AffineLayersE2E, BatchnormEntryViews) {
    // The shape as the entry receives it, next to the n, c and inner size it should fold to. The
    // reference uses the folded sizes alone, so a wrong fold puts a wrong channel's a and b on
    // some elements.
    struct view_case {
        std::vector<int> shape;
        size_t n, c, inner;
    };
    const view_case cases[] = {
        {{2, 3}, 2, 3, 1},
        {{1, 16, 4, 5, 6}, 1, 16, 120},
        {{3, 5, 7}, 3, 5, 7},
    };
    for (const view_case &k : cases) {
        const size_t count = k.n * k.c * k.inner;
        const std::vector<float> x = random_floats(count, 10.0f, 21);
        const std::vector<float> a = random_floats(k.c, 3.0f, 22);
        const std::vector<float> b = random_floats(k.c, 2.0f, 23);
        put_global(kIn, x);
        put_global(kA, a);
        put_global(kB, b);
        guard_global(kOut, count * 4 + 64);
        // Zeroing comes first because the shape has eight entries and the cases set between two
        // and five of them.
        bn_args args = {};
        args.dims = (int32_t)k.shape.size();
        for (size_t i = 0; i < k.shape.size(); i++) args.shape[i] = k.shape[i];
        args.dtype = QK_DTYPE_FP32;
        args.if_relu = 1;
        args.limit = 4.0f;
        EXPECT_EQ(qk_test::kernel_request(kKernel, args), 0);
        EXPECT_EQ(get_global<uint32_t>(kOut, count), batchnorm_ref(x, a, b, k.n, k.c, k.inner, true, 4.0f))
            << k.shape.size();
        EXPECT_TRUE(guarded_global(kOut + count * 4, 64));
    }
}

// A plain TEST and not the fixture: the device is opened inside the death statement, which runs in
// a child process, so the parent never holds an open device. A failed record check ends with
// status 233, a failed assertion in the entry with 255.
TEST(AffineLayersDeathTest, BatchnormRefusals) {
    // The 56 bytes sent are not the size of the record. The size is checked before any field is
    // used, so the zeros never matter.
    const std::vector<uint8_t> zeros(64, 0);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_BN_FWD_INF_PARALLEL, zeros.data(), 56);
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape(
                    "QK_API_ID_BN_FWD_INF_PARALLEL: qk_api_batchnorm_forward\n"
                    "[ERR] firmware_core/include/nodechip_batchnorm_parallel:" +
                    std::to_string(QK_API_BATCHNORM_SIZE_LINE) +
                    ": qk_api_batchnorm_forward: Assertion \"size == "
                    "sizeof(qk_api_batchnorm_forward_inference_parallel_t)\" failed.\n"));
    // The fixture's SetUpTestSuite does not run for this test suite, so the kernel has to be
    // registered here.
    tpu_register_kernel_func(kKernel, bn_kernel);
    bn_args args = {};
    args.dims = 4;
    for (int i = 0; i < 4; i++) args.shape[i] = 2;
    args.dtype = QK_DTYPE_UINT8;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_test::kernel_request(kKernel, args);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re("firmware_core/src/global_layer/api_batchnorm_global",
                                   "api_batchnorm_global", "11", "IS_FP(input_spec->dtype)",
                                   "NOT support fix8b batchnorm, please use scale")
                    .substr(1));
}

}  // namespace

// ---- int8 batchnorm-scale -------------------------------------------------------------------

namespace {

// These tables follow kA and kB at steps of 0x10000 bytes, which caps each at 65536 bytes. The
// largest, the packed table for 8193 channels, takes 64 x 517 = 33088 bytes.
constexpr uint64_t kScale = G + (3u << 20) + 0x20000, kBias = G + (3u << 20) + 0x30000,
                   kShift = G + (3u << 20) + 0x40000;

// x is held as raw bytes and read as signed or unsigned by bnscale_ref, so the same data serves
// both input types. Scale, bias and shift have one entry per channel.
struct bnscale_data {
    std::vector<uint8_t> x;
    std::vector<int8_t> scale, shift;
    std::vector<int16_t> bias;
};

bnscale_data bnscale_inputs(size_t count, size_t c, uint32_t seed) {
    std::mt19937 g(seed);
    bnscale_data d;
    d.x.resize(count);
    for (uint8_t &v : d.x) v = (uint8_t)g();
    for (size_t k = 0; k < c; k++) {
        d.scale.push_back((int8_t)g());
        // The bias stays within -1000 to 1000 to leave room in 16 bits: with signed input the
        // largest magnitude of product plus bias is 128 x 128 + 1000 = 17384, below 32767. A wider
        // range could bring in saturation, which bnscale_ref does not model.
        d.bias.push_back((int16_t)((int)(g() % 2001) - 1000));
        d.shift.push_back((int8_t)(-(int)(g() % 8)));  // right shifts of 0 to 7
    }
    return d;
}

// The tile kernel's steps per element: 16-bit product and sum (no
// saturation with these values), the ReLU, the rounded right shift, the
// saturation to the output type and the limit.
std::vector<uint8_t> bnscale_ref(const bnscale_data &d, size_t n, size_t c, size_t inner,
                                 bool input_sign, bool relu, int limit) {
    std::vector<uint8_t> y(d.x.size());
    // The ReLU decides the output type: with it the result is unsigned, 0 to 255, without it
    // signed, -128 to 127.
    const bool out_signed = !relu;
    for (size_t i = 0; i < n; i++)
        for (size_t k = 0; k < c; k++)
            for (size_t j = 0; j < inner; j++) {
                const size_t at = (i * c + k) * inner + j;
                // The byte 0xf0 is -16 for signed input and 240 for unsigned input. The cast to
                // int8_t has to come before the widening, or the sign would be lost.
                const int64_t x = input_sign ? (int64_t)(int8_t)d.x[at] : (int64_t)d.x[at];
                int64_t v = x * d.scale[k] + d.bias[k];
                if (relu && v < 0) v = 0;
                // Shifts are stored negative for a right shift, and 0 leaves the value alone. With
                // x 10, scale 7, bias 2 and shift -4 the sum 72 becomes 72 / 16 = 4.5, which
                // rounds away from zero to 5.
                if (d.shift[k] < 0) v = qk_test::rshift_round(v, -d.shift[k], RM_HALF_AWAY_FROM_ZERO);
                const int64_t lo = out_signed ? -128 : 0, hi = out_signed ? 127 : 255;
                v = v < lo ? lo : v > hi ? hi : v;
                // The limit acts on the shifted and saturated value, so it is in units of the
                // output and not of the 16-bit sum.
                if (relu && limit > 0 && v > limit) v = limit;
                // A negative result keeps its two's complement byte, -1 as 255, so signed outputs
                // can be compared as the raw bytes read back from memory.
                y[at] = (uint8_t)v;
            }
    return y;
}

// The scale and bias signs are fixed at 1 to agree with the int8_t and int16_t tables of
// bnscale_data; only the input's sign varies between cases.
qk_api_bnscale_fix8b_forward_t bnscale_record(int n, int c, int h, int w, int input_sign,
                                              int relu, int limit) {
    qk_api_bnscale_fix8b_forward_t r = {};
    r.input_global_addr = kIn;
    r.scale_global_addr = kScale;
    r.bias_global_addr = kBias;
    r.shift_global_addr = kShift;
    r.output_global_addr = kOut;
    r.n = n;
    r.c = c;
    r.h = h;
    r.w = w;
    r.input_sign = input_sign;
    r.scale_sign = 1;
    r.bias_sign = 1;
    r.if_relu = relu;
    r.relu_upper_limit = limit;
    r.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
    return r;
}

// The search resumes one character after each hit, so overlapping matches count as well: \"aa\"
// occurs twice in \"aaa\".
size_t count_of(const std::string &text, const std::string &what) {
    size_t k = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) k++;
    return k;
}

TEST_F(AffineLayersE2E, BnscaleRequestMatchesTheKernelSteps) {
    struct bs_case {
        int n, c, h, w, input_sign, relu, limit;
        // How many times the layer's debug line should appear, once per chunk of channels. A chunk
        // holds at most 8192, so 8193 channels give two chunks, of 8192 and 1.
        size_t chunks;
    };
    const bs_case cases[] = {
        {2, 3, 4, 5, 1, 0, 0, 1},       // signed, no relu
        {2, 70, 3, 5, 1, 1, 0, 1},      // relu, two channels per lane
        {1, 5, 6, 7, 0, 1, 100, 1},     // unsigned input, relu and limit 100
        {3, 64, 64, 64, 1, 0, 0, 1},    // several tiles of batch rows
        {1, 2, 300, 257, 1, 1, 50, 1},  // h tiles
        {1, 8193, 1, 2, 1, 0, 0, 2},    // two chunks of channels
    };
    for (const bs_case &k : cases) {
        const size_t inner = (size_t)k.h * k.w, count = (size_t)k.n * k.c * inner;
        const bnscale_data d = bnscale_inputs(count, (size_t)k.c, 31);
        put_global(kIn, d.x);
        put_global(kScale, d.scale);
        put_global(kBias, d.bias);
        put_global(kShift, d.shift);
        guard_global(kOut, count + 64);
        testing::internal::CaptureStdout();
        EXPECT_EQ(request(QK_API_ID_BNSCALE_FIX8B,
                          bnscale_record(k.n, k.c, k.h, k.w, k.input_sign, k.relu, k.limit)),
                  0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_of(out, "[DBG] nodechip_bnscale_fix8b_forward: \n"), k.chunks) << out;
        const std::vector<uint8_t> y = get_global<uint8_t>(kOut, count);
        EXPECT_EQ(y, bnscale_ref(d, (size_t)k.n, (size_t)k.c, inner, k.input_sign != 0,
                                 k.relu != 0, k.limit))
            << k.c << " " << k.h;
        // A check that does not lean on bnscale_ref: even if the reference treated the limit
        // wrongly, no output byte may exceed 100.
        if (k.limit == 100) {
            for (uint8_t v : y) ASSERT_LE(v, 100);
        }
        EXPECT_TRUE(guarded_global(kOut + count, 64));
    }
}

}  // namespace

namespace {

constexpr const char *kBnscaleKernel = "affine_bnscale_e2e";

// The version and the packed flag travel beside the record because bnscale_record has no place
// where it sets them; bnscale_kernel passes them to the layer as arguments.
struct bnscale_args {
    qk_api_bnscale_fix8b_forward_t rec;
    int32_t version;
    int32_t is_packed;
};

void bnscale_kernel(const void *record) {
    bnscale_args a;
    memcpy(&a, record, sizeof(a));
    const qk_api_bnscale_fix8b_forward_t &r = a.rec;
    tpu_initialize();
    // Calls the layer directly instead of going through the request. The rounding mode is given as
    // the firmware's own constant, so the record's round_mode has no effect on this road.
    nodechip_bnscale_fix8b_forward_with_split_c(
        r.input_global_addr, r.scale_global_addr, r.bias_global_addr, r.shift_global_addr,
        r.output_global_addr, r.n, r.c, r.h, r.w, r.input_sign != 0, r.scale_sign, r.bias_sign,
        r.if_relu, r.relu_upper_limit, a.is_packed, RM_HALF_AWAY_FROM_ZERO, a.version);
    tpu_poll();
}

// Versions 0 and 10 agree with the same plain steps where no 16-bit
// intermediate saturates.
TEST_F(AffineLayersE2E, BnscaleVersionsZeroAndTen) {
    tpu_register_kernel_func(kBnscaleKernel, bnscale_kernel);
    // With 67 channels on 64 lanes, three lanes hold two channels and the others one, so unevenly
    // filled lanes are covered too.
    const int n = 2, c = 67, h = 3, w = 5;
    const size_t count = (size_t)n * c * h * w;
    // Signed input is used in this test, which keeps the sums inside 16 bits and lets one
    // reference serve both versions.
    const bnscale_data d = bnscale_inputs(count, (size_t)c, 41);
    put_global(kIn, d.x);
    put_global(kScale, d.scale);
    put_global(kBias, d.bias);
    put_global(kShift, d.shift);
    for (int version : {0, 10})
        for (int relu : {0, 1}) {
            guard_global(kOut, count + 64);
            bnscale_args a = {bnscale_record(n, c, h, w, 1, relu, relu ? 90 : 0), version, 0};
            EXPECT_EQ(qk_test::kernel_request(kBnscaleKernel, a), 0);
            EXPECT_EQ(get_global<uint8_t>(kOut, count),
                      bnscale_ref(d, (size_t)n, (size_t)c, (size_t)h * w, true, relu != 0,
                                  relu ? 90 : 0))
                << version << " " << relu;
            EXPECT_TRUE(guarded_global(kOut + count, 64));
        }
}

// The packed table: one row per lane of the scales of the lane's channels
// (padded to an even count), their 16-bit biases and their shifts; above
// 8192 channels each chunk takes its columns of every part.
TEST_F(AffineLayersE2E, BnscalePackedTable) {
    tpu_register_kernel_func(kBnscaleKernel, bnscale_kernel);
    for (int c : {100, 8193}) {
        const int n = 1, h = 1, w = 3;
        const size_t count = (size_t)n * c * h * w;
        const bnscale_data d = bnscale_inputs(count, (size_t)c, 43);
        // Kt is the number of channels per lane rounded up, even the padded length of the scales,
        // and L the row length in bytes: Kt scales with padding, 2 x Kt bias bytes and Kt shifts.
        // For c 100 that is Kt 2, even 2 and L 8; for c 8193 it is 129, 130 and 517.
        const size_t Kt = ((size_t)c + 63) / 64, even = (Kt + 1) / 2 * 2, L = 3 * Kt + even;
        std::vector<uint8_t> table(64 * L, 0);
        for (int k = 0; k < c; k++) {
            // Channel 70 of 100 goes to lane 70 % 64 = 6 at column 70 / 64 = 1: its scale is byte
            // 1 of the row, its bias bytes 4 and 5, its shift byte 7. The padding after the scales
            // keeps the biases at an even offset in the row.
            uint8_t *row = &table[(size_t)(k % 64) * L];
            const size_t j = (size_t)k / 64;
            row[j] = (uint8_t)d.scale[k];
            memcpy(&row[even + 2 * j], &d.bias[k], 2);
            row[even + 2 * Kt + j] = (uint8_t)d.shift[k];
        }
        put_global(kIn, d.x);
        put_global(kScale, table);
        guard_global(kOut, count + 64);
        bnscale_args a = {bnscale_record(n, c, h, w, 1, 0, 0), 0, 1};
        // Biases and shifts must come from the table, so their separate addresses are cleared; a
        // layer that still used them would not produce the reference values.
        a.rec.bias_global_addr = 0;
        a.rec.shift_global_addr = 0;
        EXPECT_EQ(qk_test::kernel_request(kBnscaleKernel, a), 0);
        EXPECT_EQ(get_global<uint8_t>(kOut, count),
                  bnscale_ref(d, (size_t)n, (size_t)c, (size_t)h * w, true, false, 0))
            << c;
        EXPECT_TRUE(guarded_global(kOut + count, 64));
    }
}

// h of 0: the named check under the switch, before any command; without the
// switch the request completes and issues nothing.
TEST(AffineLayersDeathTest, BnscaleEmptyHeight) {
    // The debug line in the expected text comes before the error, so the check runs after the
    // layer has been entered.
    const qk_api_bnscale_fix8b_forward_t rec = bnscale_record(1, 4, 0, 5, 1, 0, 0);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    request(QK_API_ID_BNSCALE_FIX8B, rec);
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[DBG] nodechip_bnscale_fix8b_forward: \n"
                                   "[ERR] firmware_core/src/global_layer/nodechip_bnscale_fix8b:66: "
                                   "nodechip_bnscale_fix8b_forward: Assertion \"hslice > 0 && "
                                   "nslice > 0\" failed.\n"));
}

TEST_F(AffineLayersE2E, BnscaleEmptyHeightWithTheSwitchOff) {
    guard_global(kOut, 256);
    // This has to come after the device is open, which SetUp has done, and before the request.
    // TearDown turns the switch on again.
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(request(QK_API_ID_BNSCALE_FIX8B, bnscale_record(1, 4, 0, 5, 1, 0, 0)), 0);
    EXPECT_TRUE(guarded_global(kOut, 256));
}

}  // namespace

// ---- float scale ----------------------------------------------------------------------------

namespace {

// Float scales can be as large as the input, so they get their own area above the output: 2 MiB
// for the scale before the bias begins.
constexpr uint64_t kS = G + (8u << 20), kSb = G + (10u << 20);

// The shape is taken as a reference to an array of four, so a shorter one does not compile. Axis
// and axis_num go through as given, negative values included, because resolving them is the
// layer's part of the test.
qk_api_scale_forward_t scale_record(const int (&shape)[4], int axis, int axis_num, int has_bias,
                                    int relu, float limit) {
    qk_api_scale_forward_t r = {};
    r.input_global_addr = kIn;
    r.scale_global_addr = kS;
    r.bias_global_addr = kSb;
    r.output_global_addr = kOut;
    r.n = shape[0];
    r.c = shape[1];
    r.h = shape[2];
    r.w = shape[3];
    r.axis = axis;
    r.axis_num = axis_num;
    r.has_bias = has_bias;
    r.if_relu = relu;
    r.relu_upper_limit = limit;
    r.dtype = QK_DTYPE_FP32;
    return r;
}

// x x s (+ b) with s and b indexed by the kept axes, then the ReLU and limit.
std::vector<uint32_t> scale_ref(const std::vector<float> &x, const std::vector<float> &s,
                                const std::vector<float> &b, const int (&shape)[4],
                                const int (&sshape)[4], bool has_bias, bool relu, float limit) {
    std::vector<uint32_t> y(x.size());
    size_t at = 0;
    for (int i0 = 0; i0 < shape[0]; i0++)
        for (int i1 = 0; i1 < shape[1]; i1++)
            for (int i2 = 0; i2 < shape[2]; i2++)
                for (int i3 = 0; i3 < shape[3]; i3++, at++) {
                    // An axis of size 1 in the scale pins its index to 0, which is the broadcast.
                    // With sshape {1, 1, 4, 5}, the element at i2 2 and i3 3 uses k = 2 x 5 + 3 =
                    // 13 for whatever batch and channel.
                    const int j[4] = {sshape[0] == 1 ? 0 : i0, sshape[1] == 1 ? 0 : i1,
                                      sshape[2] == 1 ? 0 : i2, sshape[3] == 1 ? 0 : i3};
                    const size_t k =
                        (((size_t)j[0] * sshape[1] + j[1]) * sshape[2] + j[2]) * sshape[3] + j[3];
                    // The product is rounded to FP32 before the bias is added. Without the
                    // volatile store the compiler could fuse both into one multiply-add with a
                    // single rounding, and the bits would differ from the expected two steps.
                    volatile float v = x[at] * s[k];
                    float r = v;
                    if (has_bias) r = v + b[k];
                    if (relu) {
                        if (!(r > 0.0f)) r = 0.0f;
                        if (limit > 0.0f && r > limit) r = limit;
                    }
                    y[at] = bits(r);
                }
    return y;
}

TEST_F(AffineLayersE2E, ScaleRequestBroadcastsItsAxes) {
    struct sc_case {
        int shape[4];
        int axis, axis_num;
        // The scale's expected shape is written out by hand and never sent. The layer must derive
        // the same shape from axis and axis_num: axis -3 of four is axis 1, and axis_num -1 from
        // axis 1 covers c, h and w.
        int sshape[4];
        int has_bias, relu;
        float limit;
    };
    const sc_case cases[] = {
        {{2, 3, 4, 5}, 1, 1, {1, 3, 1, 1}, 1, 1, 6.0f},
        {{2, 3, 4, 5}, -3, 1, {1, 3, 1, 1}, 1, 1, 6.0f},  // the same scale
        {{2, 3, 4, 5}, 1, 1, {1, 3, 1, 1}, 1, 1, 0.0f},   // relu only
        {{2, 3, 4, 5}, 1, -1, {1, 3, 4, 5}, 1, 0, 0.0f},  // up to the last axis
        {{2, 3, 4, 5}, 0, 0, {1, 1, 1, 1}, 0, 0, 0.0f},   // one value
        {{2, 3, 4, 5}, 2, 2, {1, 1, 4, 5}, 1, 0, 0.0f},   // c broadcast
        {{2, 130, 40, 50}, 1, 1, {1, 130, 1, 1}, 1, 1, 3.0f},  // channel-row tiles
        {{1, 3, 100, 300}, 1, 1, {1, 3, 1, 1}, 1, 0, 0.0f},    // h tiles
        {{1, 3, 100, 300}, 1, -1, {1, 3, 100, 300}, 1, 0, 0.0f},  // parts per tile
        {{3, 70, 20, 30}, 0, 1, {3, 1, 1, 1}, 1, 0, 0.0f},     // c broadcast, batch tiles
        {{1, 70, 30, 300}, 2, 1, {1, 1, 30, 1}, 1, 0, 0.0f},    // h tiles, c broadcast
        {{1, 70, 30, 300}, 1, 2, {1, 70, 30, 1}, 0, 0, 0.0f},   // h tiles, two blocks
        {{1, 3, 100, 300}, 2, 2, {1, 1, 100, 300}, 0, 0, 0.0f},  // parts broadcast to lanes
    };
    for (const sc_case &k : cases) {
        const size_t count = (size_t)k.shape[0] * k.shape[1] * k.shape[2] * k.shape[3];
        const size_t scount = (size_t)k.sshape[0] * k.sshape[1] * k.sshape[2] * k.sshape[3];
        const std::vector<float> x = random_floats(count, 10.0f, 51);
        const std::vector<float> sv = random_floats(scount, 2.0f, 52);
        const std::vector<float> bv = random_floats(scount, 3.0f, 53);
        put_global(kIn, x);
        put_global(kS, sv);
        // The bias is written even where has_bias is 0, so a layer that added it against the flag
        // would give wrong values.
        put_global(kSb, bv);
        guard_global(kOut, count * 4 + 64);
        testing::internal::CaptureStdout();
        EXPECT_EQ(request(QK_API_ID_SCALE, scale_record(k.shape, k.axis, k.axis_num, k.has_bias,
                                                        k.relu, k.limit)),
                  0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("QK_API_ID_SCALE: qk_api_scale_forward\n[DBG] nodechip_scale_forward: \n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(get_global<uint32_t>(kOut, count),
                  scale_ref(x, sv, bv, k.shape, k.sshape, k.has_bias != 0, k.relu != 0, k.limit))
            << k.shape[1] << " " << k.axis << " " << k.axis_num;
        EXPECT_TRUE(guarded_global(kOut + count * 4, 64));
    }
}

TEST_F(AffineLayersE2E, ScaleWithoutChannelsDoesNothing) {
    // A zero channel count makes the output empty although n, h and w are not, so the guard at
    // kOut must stay whole.
    guard_global(kOut, 256);
    const int shape[4] = {2, 0, 4, 5};
    EXPECT_EQ(request(QK_API_ID_SCALE, scale_record(shape, 1, 1, 1, 0, 0.0f)), 0);
    EXPECT_TRUE(guarded_global(kOut, 256));
}

TEST(AffineLayersDeathTest, ScaleAxesPastTheLastAreRefused) {
    // Axis 2 with three axes would end at 5, past the four axes of the shape.
    const int shape[4] = {2, 3, 4, 5};
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    request(QK_API_ID_SCALE, scale_record(shape, 2, 3, 0, 0, 0.0f));
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_scale",
                                          "nodechip_scale_forward", "axis + axis_num <= 4"));
}

// Planes past the int64 range in bytes leave no row per tile; a type with
// no byte size is refused with the switch off instead of dividing by it.
TEST(AffineLayersDeathTest, ScaleSizesOutsideTheRangeAreRefused) {
    // 2147483647 squared is about 4.6e18 elements, and four bytes each makes about 1.8e19, beyond
    // the int64 maximum of about 9.2e18.
    const int vast[4] = {1, 1, 2147483647, 2147483647};
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    request(QK_API_ID_SCALE, scale_record(vast, 1, 1, 0, 0, 0.0f));
                }),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re("firmware_core/src/global_layer/nodechip_scale",
                                          "nodechip_scale_forward", "hslice > 0"));
    const int shape[4] = {2, 3, 4, 5};
    qk_api_scale_forward_t r = scale_record(shape, 1, 1, 0, 0, 0.0f);
    r.dtype = QK_DTYPE_INT4;
    // The switch is turned off inside the death statement, so the change stays in the child
    // process and the parent has nothing to restore. The refusal must therefore hold without the
    // switch.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    forbid_atomic_cmodel_assert();
                    request(QK_API_ID_SCALE, r);
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_scale",
                                          "nodechip_scale_forward",
                                          "tpu_data_type_size(dtype) > 0"));
}

}  // namespace

// ---- the scale entry ------------------------------------------------------------------------

namespace {

constexpr const char *kScaleKernel = "affine_scale_entry_e2e";

// Axis and ReLU settings travel as the entry's own parameter struct, which scale_entry_kernel
// hands on unchanged.
struct scale_entry_args {
    int32_t dims;
    int32_t shape[8];
    int32_t dtype;  // API code
    scale_global_spec_t p;
};

void scale_entry_kernel(const void *record) {
    scale_entry_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in[4] = {}, out = {};
    in[0].addr = kIn;
    in[0].dtype = a.dtype;
    in[0].dims = a.dims;
    memcpy(in[0].shape, a.shape, sizeof(in[0].shape));
    // The type selects which tables the entry sees: FP32 reads the float ones at kS and kSb,
    // anything else the 8-bit ones at kScale and kBias. A test has to fill the matching pair.
    const bool fp = a.dtype == QK_DTYPE_FP32;
    in[1].addr = fp ? kS : kScale;
    in[2].addr = fp ? kSb : kBias;
    in[3].addr = kShift;
    out.addr = kOut;
    tpu_initialize();
    api_scale_global(in, &out, &a.p);
    tpu_poll();
}

// Starts from zeros, so the ReLU and the packed table are off unless a test sets them, while a
// bias is on by default. The shape may have at most eight entries.
scale_entry_args entry_args(const std::vector<int> &shape, int32_t dtype, int axis,
                            int axis_num) {
    scale_entry_args a = {};
    a.dims = (int32_t)shape.size();
    for (size_t i = 0; i < shape.size(); i++) a.shape[i] = shape[i];
    a.dtype = dtype;
    a.p.axis = axis;
    a.p.axis_num = axis_num;
    a.p.has_bias = 1;
    a.p.scale_sign = 1;
    a.p.bias_sign = 1;
    a.p.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
    return a;
}

// dims 6 {1, 8, 2, 3, 4, 5} is n 1, c 8, h 24, w 5: a scale over axis 2
// holds 24 values, one per h row of the view.
TEST_F(AffineLayersE2E, ScaleEntryViewsSixAxes) {
    tpu_register_kernel_func(kScaleKernel, scale_entry_kernel);
    // The scale's axis counts in the folded four-axis view: axis 2 is the h of 2 x 3 x 4 = 24, not
    // the axis of size 2 in the original shape.
    const int view[4] = {1, 8, 24, 5}, sshape[4] = {1, 1, 24, 1};
    const size_t count = 8 * 24 * 5;
    const std::vector<float> x = random_floats(count, 10.0f, 61);
    const std::vector<float> sv = random_floats(24, 2.0f, 62), bv = random_floats(24, 3.0f, 63);
    put_global(kIn, x);
    put_global(kS, sv);
    put_global(kSb, bv);
    guard_global(kOut, count * 4 + 64);
    const scale_entry_args a = entry_args({1, 8, 2, 3, 4, 5}, QK_DTYPE_FP32, 2, 1);
    EXPECT_EQ(qk_test::kernel_request(kScaleKernel, a), 0);
    EXPECT_EQ(get_global<uint32_t>(kOut, count), scale_ref(x, sv, bv, view, sshape, true, false, 0));
    EXPECT_TRUE(guarded_global(kOut + count * 4, 64));
}

// INT8 goes to the int8 batchnorm-scale, the shifts from in[3] with a bias.
TEST_F(AffineLayersE2E, ScaleEntryTakesTheEightBitRoad) {
    tpu_register_kernel_func(kScaleKernel, scale_entry_kernel);
    const int n = 2, c = 5, h = 3, w = 4;
    const size_t count = (size_t)n * c * h * w;
    const bnscale_data d = bnscale_inputs(count, (size_t)c, 71);
    put_global(kIn, d.x);
    put_global(kScale, d.scale);
    put_global(kBias, d.bias);
    put_global(kShift, d.shift);
    guard_global(kOut, count + 64);
    scale_entry_args a = entry_args({n, c, h, w}, QK_DTYPE_INT8, 1, 1);
    a.p.if_relu = 1;
    // The fraction tells truncation from rounding: a layer that rounded would let 61 through, and
    // the reference caps at 60.
    a.p.relu_upper_limit = 60.7f;  // truncated to 60
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_test::kernel_request(kScaleKernel, a), 0);
    // The debug line proves which road was taken.
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "[DBG] nodechip_bnscale_fix8b_forward: \n"),
              std::string::npos);
    EXPECT_EQ(get_global<uint8_t>(kOut, count),
              bnscale_ref(d, (size_t)n, (size_t)c, (size_t)h * w, true, true, 60));
    EXPECT_TRUE(guarded_global(kOut + count, 64));
}

// The packed table: for each of min(sc, 64) lanes a row of 2 x kt values,
// the scales of channels l, l + 64, ... then their biases (0 past sc).
std::vector<float> packed_table(const std::vector<float> &sv, const std::vector<float> &bv) {
    // For 130 channels there are 64 lanes and kt is 3, so a row has six values. Channel 129 is
    // lane 1, column 2: its scale is at 1 x 6 + 2 = 8 and its bias at 11. With fewer than 64
    // channels the table has just that many rows.
    const size_t sc = sv.size(), lanes = sc < 64 ? sc : 64, kt = (sc + 63) / 64;
    std::vector<float> t(lanes * 2 * kt, 0.0f);
    for (size_t ch = 0; ch < sc; ch++) {
        t[(ch % 64) * 2 * kt + ch / 64] = sv[ch];
        t[(ch % 64) * 2 * kt + kt + ch / 64] = bv[ch];
    }
    return t;
}

// is_packed: scale and bias from the one table, the bias spec never read
// (it holds NaNs); batch tiles, h tiles, lanes holding fewer channels and a
// single value copied to every lane.
TEST_F(AffineLayersE2E, ScaleEntryReadsThePackedTable) {
    tpu_register_kernel_func(kScaleKernel, scale_entry_kernel);
    struct packed_case {
        int shape[4];
        int axis, axis_num, has_bias, relu;
        float limit;
        int sc;  // channels of the scale: c, or 1 for a single value
    };
    const packed_case cases[] = {
        {{2, 3, 4, 5}, 1, 1, 1, 1, 6.0f, 3},
        {{2, 3, 4, 5}, -3, 1, 1, 1, 0.0f, 3},
        {{2, 130, 4, 5}, 1, 1, 1, 0, 0.0f, 130},
        {{40, 3, 20, 30}, 1, 1, 1, 0, 0.0f, 3},
        {{1, 70, 40, 150}, 1, 1, 1, 1, 4.0f, 70},
        {{1, 70, 40, 150}, 0, 1, 1, 0, 0.0f, 1},
        {{3, 70, 4, 5}, 1, 0, 1, 0, 0.0f, 1},
        {{1, 130, 546, 5}, 1, 1, 0, 0, 0.0f, 130},
    };
    for (const packed_case &k : cases) {
        const size_t count = (size_t)k.shape[0] * k.shape[1] * k.shape[2] * k.shape[3];
        const std::vector<float> x = random_floats(count, 10.0f, 81);
        const std::vector<float> sv = random_floats((size_t)k.sc, 2.0f, 82);
        const std::vector<float> bv = random_floats((size_t)k.sc, 3.0f, 83);
        put_global(kIn, x);
        put_global(kS, packed_table(sv, bv));
        // Were the layer to add one of these NaNs, the result could not match the reference bits
        // in the cases without a ReLU.
        put_global(kSb, std::vector<float>(256, std::nanf("")));
        guard_global(kOut, count * 4 + 64);
        scale_entry_args a =
            entry_args({k.shape[0], k.shape[1], k.shape[2], k.shape[3]}, QK_DTYPE_FP32, k.axis,
                       k.axis_num);
        a.p.is_packed = 1;
        a.p.has_bias = k.has_bias;
        a.p.if_relu = k.relu;
        a.p.relu_upper_limit = k.limit;
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_test::kernel_request(kScaleKernel, a), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[DBG] nodechip_scale_forward_ori: \n"), std::string::npos) << out;
        // The colon matters: the name without it is also the beginning of the packed layer's name
        // and would match the line expected just above.
        EXPECT_EQ(out.find("[DBG] nodechip_scale_forward: "), std::string::npos) << out;
        // The table has one value per channel or a single one, so the other axes are 1 and
        // scale_ref repeats the value over them.
        const int sshape[4] = {1, k.sc, 1, 1};
        EXPECT_EQ(get_global<uint32_t>(kOut, count),
                  scale_ref(x, sv, bv, k.shape, sshape, k.has_bias != 0, k.relu != 0, k.limit))
            << k.shape[0] << " " << k.shape[1] << " " << k.shape[2] << " " << k.axis_num;
        EXPECT_TRUE(guarded_global(kOut + count * 4, 64));
    }
}

// A packed table varies over channels only: a scale over c, h and w is
// refused before any command.
TEST(AffineLayersDeathTest, PackedScaleIsPerChannel) {
    tpu_register_kernel_func(kScaleKernel, scale_entry_kernel);
    // Axis 1 up to the last gives a scale shape of {1, 3, 4, 5}, whose h and w break the rule that
    // all axes but the channels are 1.
    scale_entry_args a = entry_args({2, 3, 4, 5}, QK_DTYPE_FP32, 1, -1);
    a.p.is_packed = 1;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_test::kernel_request(kScaleKernel, a);
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(
                    "firmware_core/src/global_layer/nodechip_scale", "nodechip_scale_forward_ori",
                    "scale_shape[0] == 1 && scale_shape[2] == 1 && scale_shape[3] == 1"));
}

TEST(AffineLayersDeathTest, ScaleEntryRefusals) {
    tpu_register_kernel_func(kScaleKernel, scale_entry_kernel);
    // INT16 fits neither the float road nor the 8-bit one, so the entry itself stops.
    const scale_entry_args int16 = entry_args({2, 3, 4, 5}, QK_DTYPE_INT16, 1, 1);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_test::kernel_request(kScaleKernel, int16);
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re("firmware_core/src/global_layer/api_scale_global",
                                   "api_scale_global", "88", "false", "need to do!\n")
                    .substr(1));
    // Axis 2 plus three axes is 5. The entry passes these values on, and the check that stops them
    // is the one in the layer, as for the direct request.
    const scale_entry_args past = entry_args({2, 3, 4, 5}, QK_DTYPE_FP32, 2, 3);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_test::kernel_request(kScaleKernel, past);
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_scale",
                                          "nodechip_scale_forward", "axis + axis_num <= 4"));
}

}  // namespace

namespace {

TEST(AffineLayersRunnerTest, DemoRunsTheBatchnormRequest) {
    // Starting from -1 makes the check fail if the runner never reports a status.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line :
         {"demo: batchnorm (26) answers 0: ok\n",
          "demo: batchnorm: min(max((x + a) x b, 0), 6) of 40 FP32 values, the bytes behind them "
          "untouched: ok\n",
          "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace

// ---- scale table --------------------------------------------------------------------------

namespace {

constexpr const char *kLutKernel = "affine_scalelut_e2e";
// The same address as kS. That works because each test writes its own tables before its request.
constexpr uint64_t kTables = G + (8u << 20);

struct lut_args {
    int32_t shape[4];
    int32_t in_dtype, table_dtype, out_dtype;  // API codes
    int32_t table_length;
};

void lut_kernel(const void *record) {
    lut_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in[2] = {}, out = {};
    in[0].addr = kIn;
    in[0].dtype = a.in_dtype;
    in[0].dims = 4;
    memcpy(in[0].shape, a.shape, sizeof(a.shape));
    // The tables are described by address and type alone; their length goes in the parameters.
    in[1].addr = kTables;
    in[1].dtype = a.table_dtype;
    out.addr = kOut;
    out.dtype = a.out_dtype;
    const scalelut_param_t p = {7, a.table_length};
    tpu_initialize();
    api_scalelut_global(in, &out, &p);
    tpu_poll();
}

// Every element becomes its channel's table entry: c 3 with h x w 100
// (spread over 20 lanes a channel), 97 (prime: one lane), c 40, c 64, and
// c 100 in groups of 64 and 36 channels.
TEST_F(AffineLayersE2E, ScaleTableLooksUpPerChannel) {
    tpu_register_kernel_func(kLutKernel, lut_kernel);
    struct lut_case {
        int shape[4];
        int32_t out_dtype;
    };
    const lut_case cases[] = {
        {{2, 3, 10, 10}, QK_DTYPE_UINT8}, {{1, 3, 1, 97}, QK_DTYPE_INT8},
        {{2, 40, 3, 5}, QK_DTYPE_UINT8},  {{1, 64, 4, 4}, QK_DTYPE_INT8},
        {{2, 100, 3, 7}, QK_DTYPE_UINT8}, {{1, 2, 400, 500}, QK_DTYPE_UINT8},
    };
    for (const lut_case &k : cases) {
        const size_t c = (size_t)k.shape[1], plane = (size_t)k.shape[2] * k.shape[3];
        const size_t count = (size_t)k.shape[0] * c * plane;
        std::mt19937 g(81);
        // One table of 256 bytes per channel, laid end to end, so any uint8 input value is a valid
        // index into its channel's table.
        std::vector<uint8_t> x(count), tables(c * 256);
        for (uint8_t &v : x) v = (uint8_t)g();
        for (uint8_t &v : tables) v = (uint8_t)g();
        put_global(kIn, x);
        put_global(kTables, tables);
        guard_global(kOut, count + 64);
        lut_args a = {};
        memcpy(a.shape, k.shape, sizeof(a.shape));
        a.in_dtype = QK_DTYPE_UINT8;
        a.table_dtype = QK_DTYPE_UINT8;
        a.out_dtype = k.out_dtype;
        a.table_length = 256;
        EXPECT_EQ(qk_test::kernel_request(kLutKernel, a), 0);
        std::vector<uint8_t> want(count);
        // i / plane counts planes over all batches, and the remainder by c gives the channel. For
        // {2, 3, 10, 10}, element 405 is in plane 4, hence channel 1, and reads tables[256 + x].
        // Entries are compared as bytes, so an INT8 output needs no separate reference.
        for (size_t i = 0; i < count; i++) want[i] = tables[(i / plane % c) * 256 + x[i]];
        EXPECT_EQ(get_global<uint8_t>(kOut, count), want) << c << " " << plane;
        EXPECT_TRUE(guarded_global(kOut + count, 64));
    }
}

TEST(AffineLayersDeathTest, ScaleTableTakesUnsignedInput) {
    tpu_register_kernel_func(kLutKernel, lut_kernel);
    // Only the input type is wrong here; the table and output types are ones the layer accepts, so
    // the refusal can come from nothing else in the asserted condition.
    lut_args a = {{1, 3, 4, 5}, QK_DTYPE_INT8, QK_DTYPE_UINT8, QK_DTYPE_UINT8, 256};
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_test::kernel_request(kLutKernel, a);
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] firmware_core/src/global_layer/nodechip_scalelut:16: "
                                   "nodechip_scalelut: Assertion \"input_dtype == DT_UINT8 && "
                                   "(output_dtype == DT_INT8 || output_dtype == DT_UINT8) && "
                                   "\"Only support 8bit int transform for now\"\" failed.\n"));
}

}  // namespace

}  // namespace host_affine_layers_end_to_end_test
