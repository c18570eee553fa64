// 3-D pooling end to end: a kernel registered by name calls the dynamic
// entry adaptor on tensors in global memory, the engine threads run the
// slices, and the host compares the volumes with a plain window loop
// written here. Also the split line, the whole-volume average, the integer
// body's quantisation modes and its reduction fallback, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_pool3d.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_pool3d_test {

namespace {

// The input has the lower 32 MiB and the output the upper. The largest input written, 64 x 8 x 64
// x 64 FP32 values, takes 8 MiB.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (32ull << 20);
constexpr const char *kKernel = "pool3d_test";

using qk_test::as_f32;
using qk_test::read_back;
using qk_test::write_global;

// Copied to the kernel as raw bytes, so it must stay trivially copyable. args_of fills five
// extents and leaves the other three 0.
struct pool3d_args {
    int32_t dims;
    int32_t shape[8];
    dyn_pooling3d_global_spec_t spec;
};

// Builds both tensor specs from the record, taking their types from the pooling spec so that the
// two cannot disagree. The output shape is not set here; the output extents travel in the spec.
// The poll comes after the entry has been called.
void pool3d_kernel(const void *record) {
    pool3d_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in = {}, out = {};
    in.addr = kIn;
    in.dtype = a.spec.input_dtype;
    in.dims = a.dims;
    for (int i = 0; i < 8; i++) in.shape[i] = a.shape[i];
    out.addr = kOut;
    out.dtype = a.spec.output_dtype;
    tpu_initialize();
    api_pooling3d_global(&in, &out, &a.spec);
    tpu_poll();
}

// One 3-D pooling: input (n, c, d, h, w); kernel, stride, dilation (d, h,
// w); pads (front, back, top, bottom, left, right).
struct vol {
    // The arrays k, s and dl are indexed by axis (0 depth, 1 height, 2 width), and the pads of
    // axis a are p[2 * a] and p[2 * a + 1].
    int n, c, d, h, w;
    int k[3], s[3], dl[3], p[6];
    // Output extent along axis a, rounded down, with the window widened by its dilation. Depth 7
    // with kernel 2, dilation 2, stride 3 and pads 1 and 0 has a window of 3: (7 + 1 - 3) / 3 + 1
    // = 2. The stride must not be 0, and the arithmetic is plain int.
    int out(int a) const {
        const int in[3] = {d, h, w};
        return (in[a] + p[2 * a] + p[2 * a + 1] - ((k[a] - 1) * dl[a] + 1)) / s[a] + 1;
    }
    // The cast on the first factor makes the whole product 64-bit.
    size_t in_count() const { return (size_t)n * c * d * h * w; }
    size_t out_count() const { return (size_t)n * c * out(0) * out(1) * out(2); }
};

// Turns a volume into a request that agrees with it, output extents included. Tests that need a
// contradictory or extreme record edit the result afterwards, because vol::out() would divide by a
// zero stride or overflow on huge extents.
pool3d_args args_of(const vol &v, bool avg, int in_dt, int out_dt) {
    pool3d_args a = {};
    a.dims = 5;
    const int shape[5] = {v.n, v.c, v.d, v.h, v.w};
    for (int i = 0; i < 5; i++) a.shape[i] = shape[i];
    dyn_pooling3d_global_spec_t &s = a.spec;
    s.output_d = v.out(0), s.output_h = v.out(1), s.output_w = v.out(2);
    for (int i = 0; i < 3; i++) s.kernel[i] = v.k[i], s.stride[i] = v.s[i], s.dilation[i] = v.dl[i];
    for (int i = 0; i < 6; i++) s.pads[i] = v.p[i];
    s.is_avg_pooling = avg;
    // The padded averages are compared under this mode with a reference that divides by the taps
    // inside the volume, so padding does not count in the divisor.
    s.avg_pooling_mode = 1;
    s.input_dtype = in_dt;
    s.output_dtype = out_dt;
    return a;
}

// Plain pooling over the real taps of each window: the maximum, or the sum
// (with the tap count).
template <typename F>
void each_window(const vol &v, F f) {
    // Calls f once per window with the flat input indices of its taps. Batch and channel are
    // merged into one index, since pooling does not mix them. The calls come in output memory
    // order, which lets callers build the expected tensor with push_back alone.
    const int od = v.out(0), oh = v.out(1), ow = v.out(2);
    for (int nc = 0; nc < v.n * v.c; nc++)
        for (int z = 0; z < od; z++)
            for (int y = 0; y < oh; y++)
                for (int x = 0; x < ow; x++) {
                    std::vector<size_t> taps;
                    for (int a = 0; a < v.k[0]; a++)
                        for (int b = 0; b < v.k[1]; b++)
                            for (int e = 0; e < v.k[2]; e++) {
                                // With pad 1 and dilation 2, the first window of a kernel of 2 has
                                // taps at -1 and 1; the tap at -1 falls in the padding and is
                                // dropped below.
                                const int zz = z * v.s[0] - v.p[0] + a * v.dl[0];
                                const int yy = y * v.s[1] - v.p[2] + b * v.dl[1];
                                const int xx = x * v.s[2] - v.p[4] + e * v.dl[2];
                                if (zz < 0 || zz >= v.d || yy < 0 || yy >= v.h || xx < 0 ||
                                    xx >= v.w)
                                    continue;
                                taps.push_back((((size_t)nc * v.d + zz) * v.h + yy) * v.w + xx);
                            }
                    f(taps);
                }
}

// An empty tap list would give -infinity or 0 / 0. The pads in these tests are smaller than the
// dilated windows, so each window keeps at least one tap.
std::vector<double> reference(const std::vector<double> &x, const vol &v, bool avg) {
    std::vector<double> y;
    each_window(v, [&](const std::vector<size_t> &taps) {
        double best = -INFINITY, sum = 0.0;
        for (size_t t : taps) {
            best = std::max(best, x[t]);
            sum += x[t];
        }
        y.push_back(avg ? sum / (double)taps.size() : best);
    });
    return y;
}

class Pool3d : public qk_test::NodeE2E<kMem> {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, pool3d_kernel); }
    // Returns the text printed during the request, so that tests can check the split line. The
    // status check does not stop the test, which keeps the capture properly closed.
    std::string run(const pool3d_args &a) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
        return testing::internal::GetCapturedStdout();
    }
    // Takes the record apart from the volume, so a test can describe the same pooling in another
    // way, such as with four dimensions, and still compare with the volume's reference.
    std::string check_fp32(const vol &v, bool avg, uint32_t seed, pool3d_args a) {
        const std::vector<double> x = qk_test::random_eighths(v.in_count(), seed);
        write_global(kIn, as_f32(x));
        // The guard has to be laid before the run. It covers the output and 64 bytes behind it;
        // the output overwrites its part and the tail must survive.
        qk_test::guard_global(kOut, v.out_count() * 4 + 64);
        const std::string out = run(a);
        const std::vector<double> want = reference(x, v, avg);
        const std::vector<float> got = read_back<float>(kOut, want.size());
        for (size_t i = 0; i < want.size(); i++) {
            // An average is rounded on the way and gets a tolerance, while a maximum is one of the
            // inputs and must match exactly.
            if (avg)
                EXPECT_NEAR(got[i], want[i], std::fabs(want[i]) * 1e-5 + 1e-5) << i;
            else
                EXPECT_EQ(got[i], (float)want[i]) << i;
            // Stops after one mismatch instead of printing thousands. HasFailure looks at the
            // whole test, so once an earlier case has failed, later calls compare just their first
            // element.
            if (::testing::Test::HasFailure()) break;
        }
        EXPECT_TRUE(qk_test::guarded_global(kOut + want.size() * 4, 64));
        return out;
    }
};

TEST_F(Pool3d, Fp32MatchesThePlainLoop) {
    const vol cases[] = {
        {1, 3, 5, 7, 6, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}},
        {2, 4, 6, 9, 9, {3, 3, 3}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1, 1, 1, 1}},
        {1, 2, 7, 8, 8, {2, 3, 2}, {3, 1, 2}, {2, 1, 1}, {1, 0, 0, 1, 1, 0}},
        {1, 3, 4, 6, 6, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 0, 1, 1, 1, 1}},  // folded depth
        {1, 64, 8, 64, 64, {2, 2, 2}, {2, 2, 2}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}},  // depth slices
        {1, 2, 2, 200, 180, {2, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 0, 1, 1, 1, 1}},  // row slices
    };
    // The seed grows with each check, so the twelve runs have different inputs, and data left by
    // the previous run cannot pass for the right result.
    uint32_t seed = 1;
    for (const vol &v : cases)
        for (bool avg : {false, true}) {
            SCOPED_TRACE(testing::Message() << v.d << "x" << v.h << "x" << v.w << " k " << v.k[0]
                                            << v.k[1] << v.k[2] << " avg " << avg);
            check_fp32(v, avg, seed++, args_of(v, avg, QK_DTYPE_FP32, QK_DTYPE_FP32));
        }
}

TEST_F(Pool3d, FourDimensionsPoolWithDepthOne) {
    const vol v = {2, 3, 1, 9, 8, {1, 3, 2}, {1, 2, 2}, {1, 1, 1}, {0, 0, 1, 1, 0, 0}};
    for (bool avg : {false, true}) {
        pool3d_args a = args_of(v, avg, QK_DTYPE_FP32, QK_DTYPE_FP32);
        a.dims = 4;
        // Moves height and width down one place and clears the old fifth extent. The element count
        // is unchanged because the depth is 1, so the five-dimensional reference still applies.
        a.shape[2] = 9, a.shape[3] = 8, a.shape[4] = 0;
        check_fp32(v, avg, 30 + avg, a);
    }
}

TEST_F(Pool3d, ChannelSlicesOf128AndOne) {
    // Rows and columns of 65 with kernel and stride 2 give (65 - 2) / 2 + 1 = 32 outputs; the last
    // row and column belong to no window.
    const vol v = {1, 129, 1, 65, 65, {1, 2, 2}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}};
    const std::string out =
        check_fp32(v, false, 40, args_of(v, false, QK_DTYPE_FP32, QK_DTYPE_FP32));
    // Comparing the whole text pins the plan: two channel slices, and no split in depth, height or
    // width.
    EXPECT_EQ(out, "QK_API_ZELK: qk_api_zelk\n"
                   "[DBG] pool3d secs info: csecs:2, otsecs:1, ohsecs:1, owsecs:1\n"
                   "exit api_route\n");
}

TEST_F(Pool3d, WholeVolumeAverageWhateverTheWindow) {
    // d 5, kd 3, stride 3: one output, the mean of all five planes.
    const vol v = {2, 3, 5, 3, 3, {3, 2, 2}, {3, 3, 3}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}};
    // Depth gives (5 - 3) / 3 + 1 = 1 and both plane axes (3 - 2) / 3 + 1 = 1, so one value is
    // left for each of the 2 x 3 channels.
    ASSERT_EQ(v.out_count(), 6u);
    // check_fp32 cannot be used here: its reference would average the 3 x 2 x 2 = 12 taps of the
    // window, while the result is the mean of all 5 x 3 x 3 = 45 elements.
    const std::vector<double> x = qk_test::random_eighths(v.in_count(), 50);
    write_global(kIn, as_f32(x));
    const std::string out = run(args_of(v, true, QK_DTYPE_FP32, QK_DTYPE_FP32));
    EXPECT_EQ(out, "QK_API_ZELK: qk_api_zelk\nexit api_route\n");  // the shortcut plans nothing
    const std::vector<float> got = read_back<float>(kOut, 6);
    for (int p = 0; p < 6; p++) {
        double sum = 0.0;
        for (int i = 0; i < 45; i++) sum += x[(size_t)p * 45 + i];
        EXPECT_NEAR(got[p], sum / 45.0, 1e-5) << p;
    }
    // Rows longer than one chunk: 3 x 41 x 41 elements per row.
    const vol big = {1, 70, 3, 41, 41, {3, 41, 41}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}};
    // Here the window equals the volume, so the plain loop gives the whole-volume mean and the
    // common check applies again.
    check_fp32(big, true, 51, args_of(big, true, QK_DTYPE_FP32, QK_DTYPE_FP32));
}

// ---- the integer body ---------------------------------------------------------------------

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    // A linear congruential generator on wrapping 32-bit arithmetic. The top byte is taken because
    // the low bits of such a sequence repeat after short periods.
    std::vector<uint8_t> v(n);
    uint32_t s = seed * 2654435761u + 7;
    for (auto &b : v) {
        s = s * 1664525u + 1013904223u;
        b = (uint8_t)(s >> 24);
    }
    return v;
}

TEST_F(Pool3d, Int8AveragesInBothQuantisationModes) {
    const vol v = {1, 5, 6, 7, 7, {2, 2, 2}, {2, 1, 2}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}};
    const std::vector<uint8_t> x = random_bytes(v.in_count(), 60);
    write_global(kIn, x);
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        pool3d_args a = args_of(v, true, QK_DTYPE_INT8, QK_DTYPE_INT8);
        a.spec.avg_pool_quant_mode = mode;
        // Half away from zero is also how std::round treats ties, so the reference can use it: a
        // sum of 100 in mode 1 is 12.5 and gives 13, and -100 gives -13.
        a.spec.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
        a.spec.requant = mode == 2;
        // Scale and offset are set for mode 1 as well, where the expected values leave them out;
        // applying them there would show as a mismatch.
        a.spec.requant_scale = 0.25f;
        a.spec.requant_offset = 3.0f;
        qk_test::guard_global(kOut, v.out_count() + 64);
        run(a);
        std::vector<int64_t> want;
        each_window(v, [&](const std::vector<size_t> &taps) {
            int64_t sum = 0;
            for (size_t t : taps) sum += (int8_t)x[t];
            // Without padding each window has 2 x 2 x 2 = 8 taps, hence the fixed divisor. In mode
            // 2 a sum of 100 gives 28, and the largest sum, 8 x 127 = 1016, gives 257 and is
            // clamped to 127.
            const double r = mode == 1 ? (double)sum / 8.0 : (double)sum * 0.25 + 3.0;
            want.push_back(std::clamp<int64_t>((int64_t)std::round(r), -128, 127));
        });
        const std::vector<uint8_t> got = read_back<uint8_t>(kOut, want.size());
        for (size_t i = 0; i < want.size(); i++) ASSERT_EQ((int8_t)got[i], want[i]) << i;
        EXPECT_TRUE(qk_test::guarded_global(kOut + want.size(), 64));
    }
}

TEST_F(Pool3d, Int8MaxOverDepthMakesNoTypeCheck) {
    // Only the kernel's 2-D shortcut checks the types of a maximum.
    const vol v = {1, 3, 4, 6, 6, {2, 2, 2}, {2, 2, 2}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}};
    write_global(kIn, random_bytes(v.in_count(), 61));
    // Nothing is compared: the point is that the request returns 0 although the types differ.
    // Refusals sends the same type pair with depth 1 and expects an assertion.
    run(args_of(v, false, QK_DTYPE_INT8, QK_DTYPE_INT16));
}

TEST_F(Pool3d, Int8FallbackSumsTheWholeVolume) {
    const vol v = {1, 2, 4, 128, 128, {4, 128, 128}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}};
    const std::vector<uint8_t> x = random_bytes(v.in_count(), 62);
    write_global(kIn, x);
    pool3d_args a = args_of(v, true, QK_DTYPE_INT8, QK_DTYPE_INT8);
    a.spec.avg_pool_quant_mode = 2;
    a.spec.requant = 1;
    // The window has 4 x 128 x 128 = 65536 taps, so this scale yields 32 times the mean: a sum of
    // 20480 becomes 10. A scale of 1 / 65536 would leave little but zeros for random signed bytes.
    a.spec.requant_scale = 1.0f / 2048.0f;
    qk_test::guard_global(kOut, 64);
    const std::string out = run(a);
    // rfind with position 0 tests for a prefix, so further lines may follow. The plan line comes
    // first, which shows that the fallback is reached after planning, unlike the float shortcut.
    EXPECT_EQ(out.rfind("QK_API_ZELK: qk_api_zelk\n"
                        "[DBG] pool3d secs info: csecs:1, otsecs:1, ohsecs:1, owsecs:1\n",
                        0),
              0u)
        << out;
    const std::vector<uint8_t> got = read_back<uint8_t>(kOut, 2);
    for (int p = 0; p < 2; p++) {
        int64_t sum = 0;
        for (size_t i = 0; i < 65536; i++) sum += (int8_t)x[(size_t)p * 65536 + i];
        EXPECT_EQ((int8_t)got[p], std::clamp<int64_t>((int64_t)std::round(sum / 2048.0), -128, 127))
            << p;
    }
    // There are two output bytes, one per channel, so 62 of the 64 guard bytes must remain.
    EXPECT_TRUE(qk_test::guarded_global(kOut + 2, 62));
}

TEST_F(Pool3d, Refusals) {
    // The kernel's 2-D shortcut refuses a maximum into another type.
    const vol v = {1, 3, 1, 6, 6, {1, 2, 2}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}};
    qk_test::expect_kernel_refusal(
        kKernel, kMem, args_of(v, false, QK_DTYPE_INT8, QK_DTYPE_INT16), 233,
        qk_test::layer_request_re("firmware_core/src/local_layer/nodechip_pool3d_fix8b_local",
                                  "nodechip_pool2d_local_fix8b",
                                  "in_dtype == out_dtype && \"max pool output_dtype must be same "
                                  "with input_dtype\""));
    // Not even one output element per slice fits three banks.
    const vol huge = {1, 64, 2, 100, 200, {2, 100, 200}, {1, 1, 1}, {1, 1, 1},
                      {0, 0, 0, 0, 0, 0}};
    // One output value needs a window of 2 x 100 x 200 = 40000 FP32 elements, 160000 bytes for
    // each channel.
    qk_test::expect_kernel_refusal(kKernel, kMem,
                                   args_of(huge, false, QK_DTYPE_FP32, QK_DTYPE_FP32), 233,
                                   qk_test::layer_request_re(
                                       "firmware_core/src/global_layer/nodechip_pool3d_fp",
                                       "nodechip_pool3d_fp", "split_valid"));
    pool3d_args a = args_of(v, false, QK_DTYPE_FP32, QK_DTYPE_FP32);
    // Set after args_of, which divides by the stride. This check exits with 255 even while the
    // assertion switch is on, where the two above exit with 233.
    a.spec.stride[0] = 0;
    qk_test::expect_kernel_refusal(kKernel, kMem, a, 255,
                                   qk_test::layer_refusal_re(
                                       "firmware_core/src/global_layer/nodechip_pool3d_fp",
                                       "nodechip_pool3d_fp", "stride_d > 0"));
    // With the switch off the float body issues nothing.
    forbid_atomic_cmodel_assert();
    qk_test::guard_global(kOut, 64);
    // The same request that was refused above must now return 0, leave the output guard whole and
    // issue no GDMA command.
    run(args_of(huge, false, QK_DTYPE_FP32, QK_DTYPE_FP32));
    EXPECT_TRUE(qk_test::guarded_global(kOut, 64));
    EXPECT_EQ(qk_test::last_issued().gdma, 0u);
}

}  // namespace
namespace {

// Record extents past the int range: a dilated window, the plane of a
// volume without depth, and an output extent of billions that no slice
// fits. Each ends in a refusal (the plan's search ends at once); the
// always-kept checks take the unconditional form without the switch, the
// split check then returns without issuing anything.
TEST_F(Pool3d, ExtentsPastTheIntRange) {
    constexpr int kM = 2147483647;
    const char *fp = "firmware_core/src/global_layer/nodechip_pool3d_fp";
    const char *fix8b = "firmware_core/src/global_layer/nodechip_pool3d_fix8b";
    const vol v = {1, 3, 2, 6, 6, {1, 2, 2}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0, 0, 0, 0}};
    pool3d_args window = args_of(v, false, QK_DTYPE_FP32, QK_DTYPE_FP32);
    // The dilated extent is (2147483647 - 1) x 2 + 1 = 4294967293, which needs 64-bit arithmetic
    // to be compared with the limit at all.
    window.spec.kernel[1] = kM;
    window.spec.dilation[1] = 2;
    pool3d_args window8 = args_of(v, false, QK_DTYPE_INT8, QK_DTYPE_INT8);
    window8.spec.kernel[1] = kM;
    window8.spec.dilation[1] = 2;
    pool3d_args plane = args_of(v, false, QK_DTYPE_FP32, QK_DTYPE_FP32);
    // With depth 0 the volume has no elements, so a test of the total would miss this plane. Its
    // 65536 x 65536 = 2^32 elements would wrap to 0 in 32 bits.
    plane.shape[2] = 0;
    plane.shape[3] = plane.shape[4] = 65536;
    // Rows of 100000 columns: not even one output row fits three banks.
    pool3d_args rows = args_of(v, false, QK_DTYPE_FP32, QK_DTYPE_FP32);
    // One output row needs at least 100000 FP32 columns, 400000 bytes, for each input row of the
    // window.
    rows.shape[4] = rows.spec.kernel[2] = 100000;
    rows.spec.output_h = kM;
    // A window of 999001 rows: not even one output column fits.
    pool3d_args cols = args_of(v, false, QK_DTYPE_FP32, QK_DTYPE_FP32);
    cols.spec.output_d = cols.spec.output_h = 1;
    cols.spec.output_w = kM;
    // The window spans (1000 - 1) x 1000 + 1 = 999001 rows.
    cols.spec.kernel[1] = cols.spec.dilation[1] = 1000;
    const struct {
        const char *name;
        pool3d_args a;
        const char *path, *func, *expr;
        // True for checks that still refuse when the switch is off, then with exit code 255
        // instead of 233; false for the split check, which then just returns.
        bool always;
    } cases[] = {
        {"dilated window, float", window, fp, "nodechip_pool3d_fp",
         "(kernel_h - 1) * dilation_h + 1 <= (2147483647)", true},
        {"dilated window, int8", window8, fix8b, "nodechip_pool3d_fix8b",
         "(kernel_h - 1) * dilation_h + 1 <= (2147483647)", true},
        {"plane without depth", plane, fp, "nodechip_pool3d_fp", "h * w <= (2147483647)", true},
        {"billions of output rows", rows, fp, "nodechip_pool3d_fp", "split_valid", false},
        {"billions of output columns", cols, fp, "nodechip_pool3d_fp", "split_valid", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qk_test::expect_kernel_refusal(kKernel, kMem, c.a, 233,
                                       qk_test::layer_request_re(c.path, c.func, c.expr));
        if (c.always) {
            // The switch is turned off inside the child process, so this one keeps it on for the
            // next case.
            EXPECT_EXIT(QK_DEATH(forbid_atomic_cmodel_assert();
                                 qk_test::kernel_request(kKernel, c.a)),
                        ::testing::ExitedWithCode(255),
                        qk_test::layer_refusal_re(c.path, c.func, c.expr));
            continue;
        }
        // This time the switch changes in the test's own process, so it must be turned back on
        // after the run; the next case expects exit code 233 again.
        forbid_atomic_cmodel_assert();
        qk_test::guard_global(kOut, 64);
        run(c.a);
        allow_atomic_cmodel_assert();
        EXPECT_TRUE(qk_test::guarded_global(kOut, 64));
        EXPECT_EQ(qk_test::last_issued().gdma, 0u);
    }
}

}  // namespace

}  // namespace host_pool3d_test
