// Softmax of a tensor in global memory, end to end: the host posts the
// request of id 20, or a named kernel that runs the dynamic entry between
// tpu_initialize and tpu_poll; the firmware routes it, the engine threads
// compute, and the results are compared with a double-precision softmax
// written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "fullnet_test_util.h"
#include "layer_test_util.h"
#include "nodechip_softmax.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_softmax_global_end_to_end_test {

namespace {

// Each test opens a 16 MiB device and uses three fixed regions of it. The regions start 5 MiB
// apart, and the largest tensor here, 2 x 600000 FP32 values, takes 4,800,000 bytes, so it and its
// 64 guard bytes end before the next region at 5,242,880. A larger case needs these offsets moved.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (5u << 20), kOut2 = G + (10u << 20);
constexpr const char *kKernel = "softmax_global_e2e";
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_softmax";
constexpr uint8_t kGuard = 0xee;

// The kernel's whole argument list as one flat block of bytes, with no host pointers in it. The
// addresses travel in the record, so a test can turn an out-of-place run into an in-place one by
// setting in and out to the same value.
struct softmax_args {
    int32_t dims;
    int32_t shape[8];
    int32_t dtype;  // qk_data_type_t
    softmax_global_param_t param;
    uint64_t in, out;
};

// Rebuilds the tensor specs from the record and calls the dynamic entry between tpu_initialize and
// tpu_poll. The record arrives as an untyped pointer, so it is copied into a local first instead
// of being read through a cast.
void softmax_kernel(const void *record) {
    softmax_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in = {}, out = {};
    in.addr = a.in;
    in.dtype = a.dtype;
    in.dims = a.dims;
    memcpy(in.shape, a.shape, sizeof(in.shape));
    // Just the address of the output is filled in; its type, dims and shape stay zero. The tests
    // read the result as FP32 with the input's element count.
    out.addr = a.out;
    tpu_initialize();
    api_softmax_global(&in, &out, &a.param);
    tpu_poll();
}

// Both axes are inclusive: {2, 3, 5, 4} with begin 1 and end 2 normalises over 3 x 5 = 15 values.
// The shape may have at most eight extents, because the loop fills the fixed array without a bound
// of its own. Unused extents stay zero.
softmax_args args_of(const std::vector<int> &shape, int begin, int end, bool log = false,
                     int32_t dtype = QK_DTYPE_FP32, float scale = 1.0f) {
    softmax_args a = {};
    a.dims = (int32_t)shape.size();
    for (size_t i = 0; i < shape.size(); i++) a.shape[i] = shape[i];
    a.dtype = dtype;
    a.param.scale = scale;
    a.param.begin_axis = begin;
    a.param.end_axis = end;
    a.param.is_log = log ? 1 : 0;
    a.in = kIn;
    a.out = kOut;
    return a;
}

using qk_test::put;

template <typename T>
std::vector<T> get(uint64_t addr, size_t count) {
    return qk_test::read_back<T>(addr, count);
}

// Fills a range with a known byte before a run, so that guarded() can later tell whether the range
// was left alone. Tests guard the result area together with the 64 bytes behind it and then check
// the tail.
void guard(uint64_t addr, size_t bytes) { put(addr, std::vector<uint8_t>(bytes, kGuard)); }

bool guarded(uint64_t addr, size_t bytes) {
    return get<uint8_t>(addr, bytes) == std::vector<uint8_t>(bytes, kGuard);
}

std::vector<float> random_floats(size_t n, float range, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-range, range);
    std::vector<float> v(n);
    for (float &f : v) f = d(g);
    return v;
}

// Softmax (or log-softmax) over the middle extent, in double precision.
std::vector<double> reference(const std::vector<double> &x, size_t outer, size_t chns,
                              size_t inner, bool log) {
    std::vector<double> y(x.size());
    for (size_t o = 0; o < outer; o++)
        for (size_t i = 0; i < inner; i++) {
            // Maps (outer, channel, inner) to a flat index. With chns 15 and inner 4, the element
            // o = 1, c = 2, i = 3 lies at (15 + 2) * 4 + 3 = 71.
            auto at = [&](size_t c) { return (o * chns + c) * inner + i; };
            // Subtracting the largest value makes the biggest exponent exp(0) = 1, so nothing
            // overflows and the sum is at least 1. The shift cancels in the quotient. The log form
            // is computed from the difference directly, since taking the log of a quotient that
            // underflowed to 0 would give minus infinity.
            double m = -INFINITY;
            for (size_t c = 0; c < chns; c++) m = std::max(m, x[at(c)]);
            double sum = 0;
            for (size_t c = 0; c < chns; c++) sum += std::exp(x[at(c)] - m);
            for (size_t c = 0; c < chns; c++)
                y[at(c)] = log ? x[at(c)] - m - std::log(sum) : std::exp(x[at(c)] - m) / sum;
        }
    return y;
}

std::vector<double> widen(const std::vector<float> &v) { return {v.begin(), v.end()}; }

// Relative 1e-5 for softmax; log-softmax values near 0 get an absolute floor.
void expect_close(const std::vector<float> &got, const std::vector<double> &want, bool log,
                  const std::string &what) {
    ASSERT_EQ(got.size(), want.size());
    size_t bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; i++) {
        // The floor of 1e-30 lets a softmax value that is practically zero come back as 0. With
        // inputs in -40..40 the smallest term is exp(-80), about 2e-35, where a purely relative
        // bound would reject a flush to zero.
        const double tol = 1e-5 * std::fabs(want[i]) + (log ? 1e-5 : 1e-30);
        // Written as a negated <= so that a NaN result fails too: comparisons with NaN are false,
        // and a plain > would let it pass. The loop stops after five failures to keep the log
        // short on large tensors.
        if (!(std::fabs(got[i] - want[i]) <= tol)) {
            ADD_FAILURE() << what << ": element " << i << " got " << got[i] << " want "
                          << want[i];
            bad++;
        }
    }
}

qk_api_softmax_t softmax_record(int outer, int chns, int inner, int32_t dtype, float scale) {
    qk_api_softmax_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.outer_num = outer;
    r.chns = chns;
    r.inner_num = inner;
    r.scale = scale;
    r.dtype = dtype;
    return r;
}

// The kernel is registered once for the suite, while the device is opened and closed around each
// test. Tests therefore write their own input and guards and cannot rely on memory contents from
// an earlier one.
class SoftmaxGlobalE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, softmax_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

TEST_F(SoftmaxGlobalE2E, RequestOfId20) {
    const size_t n = 64 * 1000;
    const std::vector<float> x = random_floats(n, 20.0f, 1);
    put(kIn, x);
    // The guard pattern covers the result area as well as the tail, so output that was never
    // written shows up as wrong values instead of as leftovers that happen to fit.
    guard(kOut, n * 4 + 64);
    const qk_api_softmax_t r = softmax_record(64, 1000, 1, QK_DTYPE_FP32, 3.0f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_SOFTMAX, &r, sizeof(r)), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QK_API_ID_SOFTMAX: qk_api_softmax\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit api_route\n"), std::string::npos) << out;
    // FP32 input ignores the scale.
    expect_close(get<float>(kOut, n), reference(widen(x), 64, 1000, 1, false), false, "id 20");
    EXPECT_TRUE(guarded(kOut + n * 4, 64));
}

// Every road, softmax and log-softmax, out of place and in place: the values
// against the reference, and the same bytes both ways.
TEST_F(SoftmaxGlobalE2E, RoadsInPlaceAndOutOfPlace) {
    // The shape and axes go to the kernel; outer, chns and inner go only to the reference and must
    // describe the same split. For {3, 300, 7} over axes 0 to 2 that is 1, 3 * 300 * 7 = 6300 and
    // 1.
    struct road_case {
        const char *name;
        std::vector<int> shape;
        int begin, end;
        size_t outer, chns, inner;
    };
    // Several extents sit one apart, 4096 and 4097 or 1020 and 1021, to cover both sides of a
    // change of road. The names are used in failure messages only, so a changed limit in the layer
    // calls for new extents here.
    const road_case cases[] = {
        {"last dimension, 4096", {70, 4096}, 1, 1, 70, 4096, 1},
        {"last dimension, several steps", {3, 300, 7}, 0, 2, 1, 6300, 1},
        {"last dimension, rows over steps", {600, 40}, 1, 1, 600, 40, 1},
        {"chunked rows, 4097", {5, 4097}, 1, 1, 5, 4097, 1},
        {"lane-folded by 4", {2, 20, 64}, 1, 1, 2, 20, 64},
        {"lane-folded by 3", {2, 20, 60}, 1, 1, 2, 20, 60},
        {"lane-folded, two row groups", {70, 12, 17}, 1, 1, 70, 12, 17},
        {"lane-folded, 1020 (chunked with log)", {3, 1020, 3}, 1, 1, 3, 1020, 3},
        {"lane-folded, two h slices", {40, 1000, 20}, 1, 1, 40, 1000, 20},
        {"chunked, inner 3, 1021", {3, 1021, 3}, 1, 1, 3, 1021, 3},
        {"chunked, two rows per lane", {100, 1021, 2}, 1, 1, 100, 1021, 2},
        {"chunked, 28 chunks, two rows", {2, 600000}, 1, 1, 2, 600000, 1},
        {"chunked, 5 chunks, three rows", {3, 100000}, 1, 1, 3, 100000, 1},
        {"two axes", {2, 3, 5, 4}, 1, 2, 2, 15, 4},
    };
    for (const road_case &c : cases)
        for (bool log : {false, true}) {
            const std::string what = std::string(c.name) + (log ? " (log)" : "");
            const size_t n = c.outer * c.chns * c.inner;
            const std::vector<float> x = random_floats(n, 30.0f, (uint32_t)n);
            put(kIn, x);
            guard(kOut, n * 4 + 64);
            EXPECT_EQ(qk_test::kernel_request(kKernel, args_of(c.shape, c.begin, c.end, log)), 0);
            const std::vector<float> y = get<float>(kOut, n);
            expect_close(y, reference(widen(x), c.outer, c.chns, c.inner, log), log, what);
            EXPECT_TRUE(guarded(kOut + n * 4, 64)) << what;
            // The in-place run gets its own copy of the input in the third region, which leaves
            // the first result in place for the comparison below. That comparison reads both as
            // uint32_t, so it is exact to the bit and has no tolerance.
            put(kOut2, x);
            softmax_args a = args_of(c.shape, c.begin, c.end, log);
            a.in = a.out = kOut2;
            EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
            EXPECT_EQ(get<uint32_t>(kOut2, n), get<uint32_t>(kOut, n)) << what;
        }
}

TEST_F(SoftmaxGlobalE2E, EightBitInputIsScaled) {
    const size_t outer = 9, chns = 4500;
    std::mt19937 g(5);
    for (int32_t code : {QK_DTYPE_INT8, QK_DTYPE_UINT8})
        for (size_t c : {(size_t)300, chns}) {
            const size_t n = outer * c;
            std::vector<uint8_t> raw(n);
            std::vector<double> x(n);
            for (size_t i = 0; i < n; i++) {
                raw[i] = (uint8_t)g();
                // The reference gets the scaled real value of the same byte. For 0xff and scale
                // 0.125 that is -0.125 as INT8 and 31.875 as UINT8, so a wrong signedness or a
                // dropped scale changes the result well beyond the tolerance.
                x[i] = 0.125 * (code == QK_DTYPE_INT8 ? (double)(int8_t)raw[i] : (double)raw[i]);
            }
            put(kIn, raw);
            EXPECT_EQ(qk_test::kernel_request(
                          kKernel, args_of({(int)outer, (int)c}, 1, 1, false, code, 0.125f)),
                      0);
            expect_close(get<float>(kOut, n), reference(x, outer, c, 1, false), false,
                         "8-bit " + std::to_string(code) + " chns " + std::to_string(c));
        }
}

TEST_F(SoftmaxGlobalE2E, AxisOfFourHundredThousand) {
    const size_t n = 400000;
    const std::vector<float> x = random_floats(n, 40.0f, 9);
    put(kIn, x);
    // The input is written once and used for both runs, which works because the output goes to
    // another region.
    for (bool log : {false, true}) {
        EXPECT_EQ(qk_test::kernel_request(kKernel, args_of({1, (int)n}, 1, 1, log)), 0);
        expect_close(get<float>(kOut, n), reference(widen(x), 1, n, 1, log), log,
                     log ? "400000 (log)" : "400000");
    }
}

TEST_F(SoftmaxGlobalE2E, FillAndEmptyCases) {
    const size_t n = 6 * 7;
    for (bool log : {false, true}) {
        // Two ways to a softmax over a single value: an axis of extent 1, and an empty axis range
        // with end below begin. Either way the result is exp(0) / 1 = 1, or 0 for the log, so the
        // comparison is exact and no input needs to be written.
        for (auto a : {args_of({6, 1, 7}, 1, 1, log), args_of({6, 7}, 1, 0, log)}) {
            guard(kOut, n * 4 + 64);
            EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
            EXPECT_EQ(get<float>(kOut, n), std::vector<float>(n, log ? 0.0f : 1.0f));
            EXPECT_TRUE(guarded(kOut + n * 4, 64));
        }
    }
    // One zero extent in each position: before, on and after the axis. The request must still
    // answer 0 and leave the output untouched.
    for (const std::vector<int> &shape : std::vector<std::vector<int>>{{0, 5, 3}, {4, 0, 3},
                                                                       {4, 5, 0}}) {
        guard(kOut, 256);
        EXPECT_EQ(qk_test::kernel_request(kKernel, args_of(shape, 1, 1)), 0);
        EXPECT_TRUE(guarded(kOut, 256));
    }
}

TEST(SoftmaxGlobalRunnerTest, DemoRunsTheRequest) {
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line : {"demo: softmax (20) answers 0: ok\n",
                             "demo: softmax: 3 rows of 10 x 2 FP32 values within a relative "
                             "1e-5: ok\n",
                             "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

TEST(SoftmaxGlobalDeathTest, Refusals) {
    const qk_api_softmax_t r = softmax_record(4, 4, 4, QK_DTYPE_FP32, 1.0f);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_SOFTMAX, &r, 32);
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("QK_API_ID_SOFTMAX: qk_api_softmax\n[ERR] "
                                   "firmware_core/include/nodechip_softmax:" +
                                   std::to_string(QK_API_SOFTMAX_SIZE_LINE) +
                                   ": qk_api_softmax: Assertion \"size == "
                                   "sizeof(qk_api_softmax_t)\" failed.\n"));
    const qk_api_softmax_t r16 = softmax_record(4, 4, 4, QK_DTYPE_INT16, 1.0f);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_SOFTMAX, &r16, sizeof(r16));
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape(
                    "[ERR] firmware_core/src/global_layer/nodechip_softmax:1249: "
                    "nodechip_softmax: Assertion \"dtype == DT_FP32 || dtype == DT_INT8 || "
                    "dtype == DT_UINT8\" failed.\n"));
    // chns x inner_num past the DMA stride field.
    const qk_api_softmax_t wide = softmax_record(1, 65536, 65536, QK_DTYPE_FP32, 1.0f);
    // 65536 * 65536 is 2^32, above the limit of 2147483647, so the product has to be formed in
    // more than 32 bits for the check to see it; in 32 bits it would wrap to 0.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_SOFTMAX, &wide, sizeof(wide));
                }),
                testing::ExitedWithCode(233),
                "\\[ERR\\] firmware_core/src/global_layer/nodechip_softmax:[0-9]+: "
                "nodechip_softmax: Assertion \"chns_ \\* inner_num_ <= \\(2147483647\\)\" "
                "failed\\.\n");
    // This test does not use the fixture, so it registers the kernel itself and also works when
    // run alone. In the next case the extents before axis 2 multiply to 2^32, which puts
    // outer_num_ over the limit.
    tpu_register_kernel_func(kKernel, softmax_kernel);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_test::kernel_request(kKernel, args_of({65536, 65536, 2}, 2, 2));
                }),
                testing::ExitedWithCode(255),
                qk_test::assert_re(kPath, "nodechip_softmax", "1254",
                                   "outer_num_ <= (2147483647)", "none.")
                    .substr(1));
    // The shape has axes 0 to 3, so an end axis of 5 lies outside it.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_test::kernel_request(kKernel, args_of({2, 3, 4, 5}, 1, 5));
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kPath, "nodechip_softmax",
                                          "begin_axis and end_axis within the shape"));
}

}  // namespace

}  // namespace host_softmax_global_end_to_end_test
