// Pixel normalisation of 8-bit inputs end to end: the host writes the
// tensor and its shape array and posts the request of id 89 (or a named
// kernel that calls the entry or the layer); the results are compared with a
// per-pixel normalisation of the dequantised values written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "norm_test_util.h"
#include "nodechip_pixel_norm.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_pixel_norm_fix8b_end_to_end_test {

namespace {

// FP32 outputs: the variance is E[x^2] - mean^2 and the reciprocal square
// root takes 2 refinement iterations, which leaves some 1e-5 of relative
// error.
constexpr double kTol = 1e-4;

// The 32 MiB are split at the 16 MiB mark: shape, coefficients and input lie below it, the outputs
// above it.
constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The weight and bias slots are 4 KiB each, room for 1024 FP32 channels; the largest C given
// coefficients here is 257. A larger C than 1024 would run into the next slot and spoil the test's
// own data.
constexpr uint64_t kShape = G, kW = G + 0x1000, kB = G + 0x2000, kIn = G + 0x3000,
                   kOut = G + (16ull << 20);
constexpr const char *kEntry = "pixel_norm_fix8b_entry_e2e";
constexpr const char *kLayer = "pixel_norm_fix8b_layer_e2e";

using qk_test::get_global;
using qk_test::put_global;

// (scale x - mean) / sqrt(var + eps) over the C values of every pixel, then
// the per-channel weight and bias.
std::vector<double> reference(const std::vector<int> &x, size_t N, size_t C, size_t inner,
                              double scale, double eps, const std::vector<float> &w,
                              const std::vector<float> &b, int affine) {
    // Value (n, c, p) sits at (n * C + c) * inner + p, so the channels of one pixel are inner
    // elements apart: with C = 3 and inner = 4, (1, 2, 3) is element 23.
    std::vector<double> y(x.size());
    for (size_t n = 0; n < N; n++)
        for (size_t p = 0; p < inner; p++) {
            auto at = [&](size_t c) { return (n * C + c) * inner + p; };
            double mean = 0, var = 0;
            for (size_t c = 0; c < C; c++) mean += scale * x[at(c)];
            mean /= (double)C;
            // The squared deviations are summed directly in double instead of taking E[x^2] -
            // mean^2, so the reference loses no digits by subtracting two close numbers.
            for (size_t c = 0; c < C; c++) var += (scale * x[at(c)] - mean) * (scale * x[at(c)] - mean);
            var /= (double)C;
            for (size_t c = 0; c < C; c++) {
                double v = (scale * x[at(c)] - mean) / std::sqrt(var + eps);
                // Bit 0 turns on the weight and bit 1 the bias, weight first. With affine 0
                // neither vector is read, so callers may then pass {} for both.
                if (affine & 1) v *= w[c];
                if (affine & 2) v += b[c];
                y[at(c)] = v;
            }
        }
    return y;
}

// Fills a request from the fixed slots above; fields not set here stay 0. The two floats are eps
// first, then scale, the reverse of reference(), and the compiler accepts them swapped.
qk_api_pixel_norm_fix8b_t record(int dims, float eps, float scale, int affine, int32_t idtype,
                                 int32_t odtype) {
    qk_api_pixel_norm_fix8b_t r = {};
    r.input_global_addr = kIn;
    r.weight_global_addr = kW;
    r.bias_global_addr = kB;
    r.output_global_addr = kOut;
    r.shape_global_addr = kShape;
    r.dims = dims;
    r.eps = eps;
    r.scale = scale;
    r.affine = affine;
    r.input_dtype = idtype;
    r.output_dtype = odtype;
    return r;
}

// Sends the record and returns what was printed meanwhile. The status check is a non-fatal EXPECT,
// so the capture is ended even when the request fails; gtest allows one stdout capture at a time.
std::string post(const qk_api_pixel_norm_fix8b_t &r) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_PIXEL_NORM_FIX8B, &r, sizeof(r)), 0);
    return testing::internal::GetCapturedStdout();
}

using qk_test::pixel_entry_args;
using qk_test::pixel_entry_kernel;

// Travels to layer_kernel as raw bytes, so it must stay trivially copyable. The types are DT_
// values, cast straight to data_type_t, not the QK_DTYPE_ values that the records carry.
struct layer_args {
    int32_t shape[3];
    int32_t idtype, odtype;  // kernel types
};

// Calls the layer directly, past the entry and its type conversion, so that a test can hand it a
// type of its choice. Initialisation comes before the layer call and the poll after it.
void layer_kernel(const void *record) {
    layer_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    nodechip_pixel_norm_fix8b(kIn, kW, kB, kOut, a.shape, 3, 1.0f, 1e-3f, 0,
                              (data_type_t)a.idtype, (data_type_t)a.odtype);
    tpu_poll();
}

// Both lo and hi can occur, and the fixed seed gives the same data on each run of one build.
std::vector<int> random_ints(size_t n, int lo, int hi, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int> v(n);
    for (int &x : v) x = d(g);
    return v;
}

// Narrows to bytes modulo 256, so the values must lie in 0 .. 255 to match what the reference is
// given.
void put_u8(const std::vector<int> &x) {
    put_global(kIn, std::vector<uint8_t>(x.begin(), x.end()));
}

// Coefficients stay at 0.5 or above, so a weight never blanks a channel and a bias that was left
// out shifts the result far beyond the tolerance.
std::vector<float> random_coeffs(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(0.5f, 1.5f);
    std::vector<float> v(n);
    for (float &f : v) f = d(g);
    return v;
}

class PixelNormFix8bE2E : public qk_test::NodeE2E<kMem> {
protected:
    // Runs once before the first test of the suite; the kernels must be registered before a
    // request can name them.
    static void SetUpTestSuite() {
        tpu_register_kernel_func(kEntry, pixel_entry_kernel);
        tpu_register_kernel_func(kLayer, layer_kernel);
    }
};

// 256 channels sum in 16 bits, 257 in 32 bits: both exact.
TEST_F(PixelNormFix8bE2E, SixteenAndThirtyTwoBitSums) {
    // The largest sum of 256 UINT8 values is 256 x 255 = 65280, which still fits an unsigned
    // 16-bit total.
    for (int C : {256, 257}) {
        // The 3 x 4 trailing extents of the shape count as 12 pixels, so the reference needs no
        // separate height and width.
        const size_t N = 2, inner = 12, count = N * C * inner;
        const std::vector<int> x = random_ints(count, 0, 255, (uint32_t)C);
        const std::vector<float> w = random_coeffs(C, 1), b = random_coeffs(C, 2);
        put_global(kShape, std::vector<int32_t>{(int)N, C, 3, 4});
        put_u8(x);
        put_global(kW, w);
        put_global(kB, b);
        const std::string out =
            post(record(4, 1e-3f, 0.05f, 3, QK_DTYPE_UINT8, QK_DTYPE_FP32));
        EXPECT_NE(out.find("QK_API_ID_PIXEL_NORM_FIX8B: qk_api_pixel_norm_fix8b\n"),
                  std::string::npos);
        qk_test::expect_near_rel(get_global<float>(kOut, count),
                                 reference(x, N, C, inner, 0.05, 1e-3, w, b, 3), kTol, 1.0,
                                 "C " + std::to_string(C));
    }
}

TEST_F(PixelNormFix8bE2E, SignedInputAndAffineSteps) {
    const size_t N = 3, C = 70, inner = 50, count = N * C * inner;
    std::vector<int> x = random_ints(count, -128, 127, 3);
    const std::vector<float> w = random_coeffs(C, 4), b = random_coeffs(C, 5);
    put_global(kShape, std::vector<int32_t>{(int)N, (int)C, (int)inner});
    // Narrowed to int8_t rather than through put_u8: the same byte 0xff has to be read as -1 here,
    // not as 255.
    std::vector<int8_t> bytes(x.begin(), x.end());
    put_global(kIn, bytes);
    put_global(kW, w);
    put_global(kB, b);
    // Input and coefficients are written once and serve four requests, so the later steps also
    // depend on the earlier ones leaving them unchanged.
    for (int affine = 0; affine < 4; affine++) {
        post(record(3, 1e-3f, 0.1f, affine, QK_DTYPE_INT8, QK_DTYPE_FP32));
        qk_test::expect_near_rel(get_global<float>(kOut, count),
                                 reference(x, N, C, inner, 0.1, 1e-3, w, b, affine), kTol, 1.0,
                                 "affine " + std::to_string(affine));
    }
}

// All 255: variance 0 (never negative), so (x - mean) x rstd is 0, and the
// affine step leaves the bias.
TEST_F(PixelNormFix8bE2E, ConstantInput) {
    const size_t N = 1, C = 40, inner = 30, count = N * C * inner;
    const std::vector<float> b = random_coeffs(C, 6);
    put_global(kShape, std::vector<int32_t>{1, (int)C, (int)inner});
    put_u8(std::vector<int>(count, 255));
    // The weight slot is not written, since affine 0 and 2 both leave bit 0 clear.
    put_global(kB, b);
    post(record(3, 1e-3f, 1.0f, 0, QK_DTYPE_UINT8, QK_DTYPE_FP32));
    // An exact comparison is possible because the deviation itself is 0, whatever the reciprocal
    // square root returns for eps alone.
    EXPECT_EQ(get_global<float>(kOut, count), std::vector<float>(count, 0.0f));
    post(record(3, 1e-3f, 1.0f, 2, QK_DTYPE_UINT8, QK_DTYPE_FP32));
    std::vector<double> want(count);
    // With a single batch, i / inner is the channel: element 65 with 30 pixels belongs to channel
    // 2.
    for (size_t i = 0; i < count; i++) want[i] = b[i / inner];
    qk_test::expect_near_rel(get_global<float>(kOut, count), want, 1e-6, 1.0, "bias");
}

// eps at 44 and scale at 48 reach the layer in those roles: channels of 10
// and 11 have variance 1 after a scale of 2, where an eps of 2 (the two
// swapped) would give other values.
TEST_F(PixelNormFix8bE2E, EpsAndScaleOfTheRecord) {
    const size_t C = 8, inner = 16, count = C * inner;
    std::vector<int> x(count);
    // Even channels hold 10 and odd ones 11. Scaled by 2 they are 20 and 22, with mean 21 and
    // variance 1.
    for (size_t i = 0; i < count; i++) x[i] = 10 + (int)((i / inner) % 2);
    put_global(kShape, std::vector<int32_t>{1, (int)C, (int)inner});
    put_u8(x);
    post(record(3, 0.001f, 2.0f, 0, QK_DTYPE_UINT8, QK_DTYPE_FP32));
    qk_test::expect_near_rel(get_global<float>(kOut, count),
                             reference(x, 1, C, inner, 2.0, 0.001, {}, {}, 0), kTol, 1.0,
                             "scale 2, eps 0.001");
    // The first value is (20 - 21) / sqrt(1 + 0.001), about -0.9995. With the two fields swapped
    // it would be -0.0005 / sqrt(2), about -0.00035.
    EXPECT_NEAR(get_global<float>(kOut, 1)[0], -1.0 / std::sqrt(1.001), kTol);
}

// FP16 outputs keep their statistics in FP32 until the end: sums of squares
// of values near 200 pass the FP16 range.
TEST_F(PixelNormFix8bE2E, HalfOutputs) {
    {
        const size_t C = 300, inner = 20, count = C * inner;
        const std::vector<int> x = random_ints(count, 190, 215, 7);
        put_global(kShape, std::vector<int32_t>{1, (int)C, (int)inner});
        put_u8(x);
        post(record(3, 1e-3f, 1.0f, 0, QK_DTYPE_UINT8, QK_DTYPE_FP16));
        qk_test::expect_near_rel(qk_test::halves_to_floats(get_global<uint16_t>(kOut, count)),
                                 reference(x, 1, C, inner, 1.0, 1e-3, {}, {}, 0), 1e-2, 1.0,
                                 "C 300");
    }
    // Mean 190 and variance 100 give +10 and -10 over sqrt(100.001), so 1 and -1 within the
    // tolerance. The squares add up to 40000 + 32400 = 72400, past the largest FP16 value of
    // 65504.
    const std::vector<int> two = {200, 180};
    put_global(kShape, std::vector<int32_t>{1, 2, 1});
    put_u8(two);
    post(record(3, 1e-3f, 1.0f, 0, QK_DTYPE_UINT8, QK_DTYPE_FP16));
    qk_test::expect_near_rel(qk_test::halves_to_floats(get_global<uint16_t>(kOut, 2)), {1.0, -1.0},
                             1e-2, 1.0, "200 and 180");
}

TEST_F(PixelNormFix8bE2E, EntryAndTypeChecks) {
    const size_t N = 2, C = 20, inner = 9, count = N * C * inner;
    const std::vector<int> x = random_ints(count, -100, 100, 8);
    put_global(kIn, std::vector<int8_t>(x.begin(), x.end()));
    pixel_entry_args a = {};
    a.in[0] = qk_test::tensor_spec_of(kIn, QK_DTYPE_INT8, {(int)N, (int)C, (int)inner});
    a.out[0] = qk_test::tensor_spec_of(kOut, QK_DTYPE_FP32, {(int)N, (int)C, (int)inner});
    // The order here is eps, affine, scale, unlike the arguments of record(). Affine 0 lets the
    // weight and bias specs stay zeroed.
    a.param = {1e-3f, 0, 0.25f};
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_test::kernel_request(kEntry, a), 0);
    testing::internal::GetCapturedStdout();
    qk_test::expect_near_rel(get_global<float>(kOut, count),
                             reference(x, N, C, inner, 0.25, 1e-3, {}, {}, 0), kTol, 1.0,
                             "INT8 entry");
    // The direct layer call carries the FP32 input to the layer's own assertion; the shape is
    // small and ordinary, so the type is the one thing to refuse.
    const layer_args fp32_input = {{2, 8, 4}, DT_FP32, DT_FP32};
    qk_test::expect_kernel_refusal(
        kLayer, kMem, fp32_input, 233,
        qk_test::re_escape("[ERR] firmware_core/src/global_layer/nodechip_pixel_norm_fix8b:888: "
                           "nodechip_pixel_norm_fix8b: Assertion \"tpu_is_data_type_int8(idtype)\" "
                           "failed.\n"));
}

// 2^31 - 1 batches of 2^31 - 1 channels and pixels: the slot sizes saturate
// instead of overflowing, and no step fits.
TEST_F(PixelNormFix8bE2E, ExtentsPastTheRangeFitNoStep) {
    const qk_api_pixel_norm_fix8b_t r = record(3, 1e-3f, 1.0f, 0, QK_DTYPE_INT8, QK_DTYPE_FP32);
    const std::vector<int32_t> vast = {2147483647, 2147483647, 2147483647};
    // The statement runs in a child process, so the shape written there does not reach this
    // process. No input is written, because the refusal comes from planning the split.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_s2d(0, kShape, vast.data(), vast.size() * 4);
                    qk_host_request(0, QK_API_ID_PIXEL_NORM_FIX8B, &r, sizeof(r));
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("[ERR] tensor split failed!"
                                   "firmware_core/src/global_layer/nodechip_pixel_norm_fix8b:937: "
                                   "nodechip_pixel_norm_fix8b: Assertion \"ret == 0\" failed.\n"));
}

TEST_F(PixelNormFix8bE2E, ShapeArrayOutsideGlobalMemoryIsRefused) {
    qk_api_pixel_norm_fix8b_t r = record(3, 1e-3f, 1.0f, 0, QK_DTYPE_UINT8, QK_DTYPE_FP32);
    // The refused range is 12 bytes long: three dims of 4 bytes each, as the expected message
    // spells out.
    r.shape_global_addr = 0x2000;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_PIXEL_NORM_FIX8B, &r, sizeof(r));
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re("firmware_core/include/nodechip_pixel_norm",
                                   "qk_api_pixel_norm_fix8b", "[0-9]+",
                                   "shape array inside global memory",
                                   "shape array at 0x2000, 12 bytes")
                    .substr(1));
}

}  // namespace

}  // namespace host_pixel_norm_fix8b_end_to_end_test
