// Float reductions end to end: the host runtime posts the reduce request
// (id 24) with a work buffer in global memory, the firmware routes it, the
// engine threads run the kernels, and the host reads the result back and
// compares it with plain loops written here. The size query runs through a
// registered test kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "cmodel_runtime.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "nodechip_reduce.h"
#include "nodechip_reduce_fix8b.h"
#include "nodechip_transpose.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_reduce_end_to_end_test {

namespace {

// Checks the reduction requests against references computed in double. A test writes input at kIn,
// posts a record whose buffer is kBuf, and reads the result from kOut. The size query and the
// entry adaptor go through query_kernel instead, which passes its answer back through a pointer
// carried in the record. Tests of the fixture share one opened device per test, while the refusal
// tests open their own in a child process because the request is expected to end it.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Input and output get 4 MiB each and the work buffer the remaining 8 MiB of kMem. The largest
// input written here, 30000 x 2 x 2 FP32 values, takes 480000 bytes. The larger shapes in the
// refusal tests are posted without writing any input.
constexpr uint64_t kIn = G, kOut = G + (4u << 20), kBuf = G + (8u << 20);
constexpr const char *kKernel = "reduce_e2e";
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_reduce";

void put(uint64_t addr, const void *p, size_t len) {
    // A fatal assertion in a helper leaves just the helper, so the calling test continues with
    // stale input after a failed write.
    ASSERT_EQ(qk_host_s2d(0, addr, p, len), 0);
}

std::vector<float> get_f32(uint64_t addr, size_t n) {
    return qk_test::read_back<float>(addr, n);
}

size_t count_of(const std::vector<int> &shape) {
    // An empty shape counts as one element and an extent of 0 makes the product 0.
    size_t n = 1;
    for (int e : shape) n *= (size_t)e;
    return n;
}

// The reduction written plainly: each output element (reduced coordinates
// 0) gathers the input elements that differ from it only in reduced axes.
std::vector<double> ref_reduce(const std::vector<float> &in, const std::vector<int> &shape,
                               const std::vector<int> &axes, int method) {
    const size_t dims = shape.size();
    // Marking axes in a flag vector makes a repeated axis count once, which the duplicate-axis
    // tests rely on.
    std::vector<bool> red(dims, false);
    for (int a : axes) red[a] = true;
    std::vector<int> os(dims);
    // Reduced axes stay in the output shape with extent 1, so the output keeps the rank and the
    // row-major order of the input.
    for (size_t k = 0; k < dims; k++) os[k] = red[k] ? 1 : shape[k];
    const size_t on = count_of(os);
    std::vector<double> acc(on), cnt(on, 0);
    for (size_t o = 0; o < on; o++) {
        // Each accumulator starts at the neutral value of its operation. The last branch covers
        // sum, mean, L1 and L2, which all add up from 0.
        acc[o] = method == REDUCE_MAX ? -INFINITY
                 : method == REDUCE_MIN ? INFINITY
                 : method == REDUCE_PROD ? 1.0
                                         : 0.0;
    }
    for (size_t i = 0; i < in.size(); i++) {
        // Splits the flat index into coordinates from the last axis to the first and builds the
        // output index on the way. With shape {2, 3}, axes {1} and i = 4, the last axis gives
        // coordinate 1, which is dropped, and the first gives 1, so the value lands in acc[1].
        size_t rest = i, o = 0, ostride = 1;
        for (size_t k = dims; k-- > 0;) {
            const size_t c = rest % shape[k];
            rest /= shape[k];
            if (!red[k]) o += c * ostride;
            // For a reduced axis os[k] is 1, so the stride of the axes before it is unaffected.
            ostride *= os[k];
        }
        const double x = in[i];
        switch (method) {
        // Mean gathers a plain sum here; the division by the element count follows once all input
        // has been visited.
        case REDUCE_MEAN:
        case REDUCE_SUM: acc[o] += x; break;
        case REDUCE_MAX: acc[o] = std::max(acc[o], x); break;
        case REDUCE_MIN: acc[o] = std::min(acc[o], x); break;
        case REDUCE_PROD: acc[o] *= x; break;
        case REDUCE_L2: acc[o] += x * x; break;
        case REDUCE_L1: acc[o] += std::fabs(x); break;
        }
        cnt[o] += 1;
    }
    // Mean and L2 can be finished only after the last element: dividing or taking the root earlier
    // would change what the later elements are added to.
    for (size_t o = 0; o < on; o++) {
        if (method == REDUCE_MEAN) acc[o] /= cnt[o];
        if (method == REDUCE_L2) acc[o] = std::sqrt(acc[o]);
    }
    return acc;
}

// Values for a method: positive for sums and means (no cancellation),
// signed near 1 for the others (products stay in range).
std::vector<float> values_for(size_t n, int method, uint32_t seed) {
    // A fixed seed makes a failing case repeatable with the same standard library.
    std::mt19937 g(seed);
    // Magnitudes within 0.8 to 1.25 keep the longest product tested, 120 factors over four axes,
    // between about 2e-12 and 4e11, well inside FP32. A longer product case has to be checked
    // against that range.
    std::uniform_real_distribution<float> mag(0.8f, 1.25f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        float x = mag(g);
        // The sign is drawn from the generator only for the signed methods, because the condition
        // stops early for sum and mean. One seed therefore gives different magnitudes for a sum
        // than for a maximum.
        if (method != REDUCE_MEAN && method != REDUCE_SUM && (g() & 1)) x = -x;
        v[i] = x;
    }
    return v;
}

qk_api_reduce_t reduce_record(const std::vector<int> &shape, const std::vector<int> &axes,
                              int method) {
    // Starts from zero so that unused shape and axis entries are 0. The loops below do not check
    // lengths, so the vectors must fit the arrays of the record; tests that need an excessive
    // count overwrite dims or axis_num afterwards.
    qk_api_reduce_t rec = {};
    rec.input_global_addr = kIn;
    rec.buffer_global_addr = kBuf;
    rec.output_global_addr = kOut;
    for (size_t i = 0; i < shape.size(); i++) rec.shape[i] = shape[i];
    for (size_t i = 0; i < axes.size(); i++) rec.axis_list[i] = axes[i];
    rec.dims = (int32_t)shape.size();
    rec.axis_num = (int32_t)axes.size();
    rec.method = method;
    rec.dtype = QK_DTYPE_FP32;
    return rec;
}

void expect_close(const std::vector<float> &got, const std::vector<double> &want, int method,
                  const std::string &name) {
    ASSERT_EQ(got.size(), want.size()) << name;
    // The tolerance is relative. Maximum and minimum only pick an input value and must match
    // exactly; a sum of 200 may be off by 0.002 and a product of 200 by 0.02.
    const double tol = method == REDUCE_MAX || method == REDUCE_MIN ? 0.0
                       : method == REDUCE_PROD                      ? 1e-4
                                                                    : 1e-5;
    // Stops at the first element outside the tolerance. A NaN result fails too, since it does not
    // compare as less or equal.
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_LE(std::fabs(got[i] - want[i]), tol * std::fabs(want[i]))
            << name << " element " << i << ": " << got[i] << " vs " << want[i];
}

// The query kernel's record: shape, axes and the counter's result.
struct query_args {
    int32_t shape[8];
    int32_t axes[8];
    // With pad the four integers fill 16 bytes, so size_out starts at byte 80, a multiple of 8,
    // without hidden padding.
    int32_t dims, axis_num, method, pad;
    uint64_t size_out;  // address of the test's counter (the kernel runs in this process)
    int32_t adaptor;    // nonzero: through the entry adaptor
    int32_t in_type, out_type;  // qk_data_type_t, adaptor only
    int32_t switch_off;
    uint64_t query;     // the adaptor's size-query flag
};

// Runs either the reduction entry directly, as a size query, or the adaptor, as a query or a real
// reduction depending on the record. The record is first copied into a local, so its fields can be
// read without relying on the alignment of the incoming bytes.
void query_kernel(const void *record) {
    query_args a;
    memcpy(&a, record, sizeof(a));
    // The switch is turned off for this call alone and must be turned on again before returning,
    // or the kernels of later tests would run without it.
    if (a.switch_off) forbid_atomic_cmodel_assert();
    tpu_initialize();
    // A marker rather than 0: several queries expect 0, and a path that forgot to write the size
    // would otherwise pass them.
    uint64_t size = 12345;
    if (a.adaptor) {
        tensor_spec_t in = {}, out = {};
        in.addr = kIn;
        in.dtype = a.in_type;
        in.dims = a.dims;
        // The length is that of the tensor's shape array, so that array must not be larger than
        // the eight entries of the record.
        memcpy(in.shape, a.shape, sizeof(in.shape));
        out.addr = kOut;
        out.dtype = a.out_type;
        reduce_full_global_param_t p = {};
        memcpy(p.spec.axis_list, a.axes, sizeof(a.axes));
        p.spec.axis_num = a.axis_num;
        p.spec.method = a.method;
        // These fixed scales are where the factor 0.5 in the INT8 adaptor test comes from: 0.5 x
        // 1.0.
        p.spec.input_scale = 0.5f;
        p.spec.output_scale = 1.0f;
        p.spec.buffer_global_addr = kBuf;
        p.size_query = (uint32_t)a.query;
        // The size is written through a plain process address, which works because the kernel runs
        // in the test's process. The local must stay alive until the call has written it.
        p.size_addr = (uint64_t)(uintptr_t)&size;
        api_reduce_full_global(&in, &out, &p);
    } else {
        // Passing &size makes this call a size query: SizeQueryIssuesNothing checks that output
        // and buffer keep their bytes.
        nodechip_reduce_full(kIn, kBuf, kOut, a.shape, a.axes, a.dims, a.axis_num, a.method,
                             &size, DT_FP32);
    }
    // Waits for issued commands before the kernel returns, so that a real reduction through the
    // adaptor is finished when the test reads its output.
    tpu_poll();
    if (a.switch_off) allow_atomic_cmodel_assert();
    memcpy((void *)(uintptr_t)a.size_out, &size, sizeof(size));
}

// Registers the query kernel once for the suite and opens a fresh device for every test, so no
// test may count on memory contents left by another. The suites without this fixture have to open
// the device, and register the kernel where needed, on their own.
class ReduceE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, query_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }

    // Runs id 24 over shape and axes and checks against the reference;
    // returns what the request printed.
    std::string run_case(const std::vector<int> &shape, const std::vector<int> &axes, int method,
                  const std::vector<int> &ref_axes, uint32_t seed = 1) {
        const std::string name = "shape " + testing::PrintToString(shape) + " axes " +
                                 testing::PrintToString(axes) + " method " +
                                 std::to_string(method);
        const std::vector<float> in = values_for(count_of(shape), method, seed);
        EXPECT_EQ(qk_host_s2d(0, kIn, in.data(), in.size() * 4), 0);
        const qk_api_reduce_t rec = reduce_record(shape, axes, method);
        testing::internal::CaptureStdout();
        // The return code is kept and checked after the capture has ended; a failure message
        // printed in between would end up in the captured text.
        const int32_t rc = qk_host_request(0, QK_API_ID_REDUCE, &rec, sizeof(rec));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0) << name << "\n" << out;
        const std::vector<double> want = ref_reduce(in, shape, ref_axes, method);
        // The result is compared even when the request failed, because the check of the return
        // code does not stop the case.
        expect_close(get_f32(kOut, want.size()), want, method, name);
        return out;
    }
};

// ---- results ------------------------------------------------------------------------------

TEST_F(ReduceE2E, EveryMethodOverEveryRoad) {
    struct road {
        std::vector<int> shape, axes;
    };
    const std::vector<road> roads = {
        {{2, 3, 5, 37}, {3}},           // W
        {{2, 3, 37, 5}, {2}},           // H
        {{2, 70, 9, 11}, {2, 3}},       // H-W
        {{2, 70, 3, 5}, {1}},           // channels: transpose road
        {{3, 4, 6, 5}, {0, 2}},         // batch and a spatial axis
        {{2, 3, 4, 5}, {1, 2, 3}},      // three axes: two stages
        {{2, 3, 4, 5}, {0, 1, 2, 3}},   // four axes
    };
    // Codes 0 to 6 are the seven methods that ref_reduce handles; 7 is among the refused requests.
    // Adding the method to the seed gives each method its own input.
    for (int method = 0; method <= 6; method++)
        for (const road &r : roads) run_case(r.shape, r.axes, method, r.axes, 10 + method);
}

TEST_F(ReduceE2E, MinimumOfEightAndMeanOverTwoAxes) {
    // The values -9.25 and -9 lie close together, so a minimum that lost its fraction would show.
    const std::vector<float> in = {3, -1.5f, 7, -9.25f, 0.5f, 2, -9, 4};
    put(kIn, in.data(), 32);
    qk_api_reduce_t rec = reduce_record({1, 1, 1, 8}, {3}, REDUCE_MIN);
    ASSERT_EQ(qk_host_request(0, QK_API_ID_REDUCE, &rec, sizeof(rec)), 0);
    EXPECT_EQ(get_f32(kOut, 1)[0], -9.25f);
    // Mean over H and W equals the mean over all reduced elements.
    rec = reduce_record({1, 1, 2, 4}, {2, 3}, REDUCE_MEAN);
    // Uses the input written for the first request, which must have left it intact. The eight
    // values add up to -3.25, so the mean is -0.40625.
    ASSERT_EQ(qk_host_request(0, QK_API_ID_REDUCE, &rec, sizeof(rec)), 0);
    EXPECT_FLOAT_EQ(get_f32(kOut, 1)[0], (3 - 1.5f + 7 - 9.25f + 0.5f + 2 - 9 + 4) / 8);
}

// ---- normalisation --------------------------------------------------------------------------

TEST_F(ReduceE2E, AxesOfExtentOneOnlyCopyOrTakeAbsoluteValues) {
    const std::vector<int> shape = {2, 1, 3, 1};
    for (int method = 0; method <= 6; method++) {
        // Asks for the values of REDUCE_MAX whatever the method, since sum and mean would
        // otherwise get positive input and a wrongly taken absolute value would go unnoticed.
        const std::vector<float> in = values_for(6, REDUCE_MAX, 3 + method);
        put(kIn, in.data(), 24);
        const qk_api_reduce_t rec = reduce_record(shape, {1, 3}, method);
        ASSERT_EQ(qk_host_request(0, QK_API_ID_REDUCE, &rec, sizeof(rec)), 0);
        const std::vector<float> got = get_f32(kOut, 6);
        for (size_t i = 0; i < 6; i++) {
            // Over a single element L2 is the root of x squared and L1 is |x|, so both give the
            // absolute value; the other methods give x itself. The comparison is exact, which
            // leaves no room for rounding. The test relies on L2 and L1 having the highest method
            // codes.
            const float want = method >= REDUCE_L2 ? std::fabs(in[i]) : in[i];
            EXPECT_EQ(got[i], want) << "method " << method << " element " << i;
        }
    }
}

// The second case lists axis 0 on both sides of axis 2, so duplicates must be recognised even when
// they are not neighbours. Four outputs remain, one per index of the middle axis.
TEST_F(ReduceE2E, AxisListedTwiceIsReducedOnce) {
    run_case({3, 4, 5}, {2, 2}, REDUCE_SUM, {2});
    run_case({3, 4, 5}, {0, 2, 0}, REDUCE_MAX, {0, 2});
}

TEST_F(ReduceE2E, FirstShapeEntryZeroSkipsTheRequest) {
    // Eight known values in the output area show that the skipped request wrote nothing there, and
    // the exact match of the printed text shows that no slicing lines were printed either.
    const std::vector<float> guard(8, 5.0f);
    put(kOut, guard.data(), 32);
    qk_api_reduce_t rec = reduce_record({0, 3, 4}, {1}, REDUCE_SUM);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_REDUCE, &rec, sizeof(rec)), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "QK_API_ID_REDUCE: qk_api_reduce\nexit api_route\n");
    EXPECT_EQ(get_f32(kOut, 8), guard);
}

// Shapes with fewer and with more than four axes must give the same result as the reference on the
// unmerged shape. In the last case multiplying neighbours of the same kind turns seven axes into
// 2, 3, 20 and 2, with the 3 and the final 2 reduced.
TEST_F(ReduceE2E, ShapesAreNormalisedToFourAxes) {
    run_case({2, 1, 3, 4, 5}, {2}, REDUCE_SUM, {2});
    run_case({6, 7}, {1}, REDUCE_MAX, {1});
    run_case({2, 3, 4, 5, 6}, {2}, REDUCE_MEAN, {2});
    run_case({2, 3, 1, 4, 5, 1, 2}, {1, 6}, REDUCE_L1, {1, 6});
}

// ---- refold and two stages ------------------------------------------------------------------

TEST_F(ReduceE2E, LongRowsAreRefolded) {
    // 24561 = 9 x 2729: reduced over both after the refold; 24560 as one row.
    for (int n : {24561, 24560}) {
        // The two lengths sit on either side of the longest row taken whole, and the printed slice
        // counts prove which way was taken: nine rows of 2729 or one row of 24560.
        const std::string out = run_case({n}, {0}, REDUCE_SUM, {0});
        if (n == 24561)
            EXPECT_NE(out.find("[DBG] hsecs=1  hslice=9\n"), std::string::npos) << out;
        else
            EXPECT_NE(out.find("[DBG] hsecs=1  hslice=1\n"), std::string::npos) << out;
    }
    // Three axes: stage 2 reduces the 30000 partial results as 150 x 200,
    // whose rows take three h slices through the row buffer.
    for (int method : {REDUCE_MAX, REDUCE_MEAN, REDUCE_L2, REDUCE_MIN}) {
        // The result alone would not reveal the route, so the printed slicing is checked as well:
        // 3 sections of 50 rows make up the 150 rows of stage 2. REDUCE_PROD cannot join this
        // list, because a product of 120000 such values overflows FP32.
        const std::string out = run_case({30000, 2, 2}, {0, 1, 2}, method, {0, 1, 2});
        EXPECT_NE(out.find("[DBG] csecs=1  cslice_per_npu=1\n[DBG] hsecs=3  hslice=50\n"),
                  std::string::npos)
            << out;
    }
}

// ---- the size query -------------------------------------------------------------------------

uint64_t query(const std::vector<int> &shape, const std::vector<int> &axes, int method) {
    query_args a = {};
    for (size_t i = 0; i < shape.size(); i++) a.shape[i] = shape[i];
    for (size_t i = 0; i < axes.size(); i++) a.axes[i] = axes[i];
    a.dims = (int32_t)shape.size();
    a.axis_num = (int32_t)axes.size();
    a.method = method;
    // The kernel writes through the address of this local, so the request has to be complete when
    // qk_host_request returns.
    uint64_t size = 0;
    a.size_out = (uint64_t)(uintptr_t)&size;
    const std::vector<uint8_t> p = qk_test::zelk_payload(kKernel, a);
    EXPECT_EQ(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()), 0);
    return size;
}

// Guards of 1024 bytes in the output and the buffer show that a query writes to neither. For the
// four-axis case only a lower bound is checked: the first stage leaves 2 x 3 = 6 FP32 values, 24
// bytes, and the need of the larger stage comes on top.
TEST_F(ReduceE2E, SizeQueryIssuesNothing) {
    const std::vector<float> guard(256, 7.0f);
    put(kOut, guard.data(), 1024);
    put(kBuf, guard.data(), 1024);
    // Spatial axes need no buffer; extent-1 axes only report 0.
    EXPECT_EQ(query({2, 3, 4, 5}, {3}, REDUCE_SUM), 0u);
    EXPECT_EQ(query({2, 3, 4, 5}, {2, 3}, REDUCE_SUM), 0u);
    EXPECT_EQ(query({2, 1, 4, 1}, {1, 3}, REDUCE_SUM), 0u);
    // The channel axis: the permuted copy plus the transpose's own need
    // (one strided step here, which needs none).
    uint64_t t = 99;
    // The order moves the channel axis to the end, giving (2, 4, 5, 3). The permuted copy holds
    // 120 FP32 values, so the expected size is 480 bytes plus whatever the transpose reports for
    // itself.
    const int s4[4] = {2, 3, 4, 5}, order[4] = {0, 2, 3, 1};
    nodechip_transpose(0, 0, s4, order, 4, 0, &t, DT_FP32);
    EXPECT_EQ(query({2, 3, 4, 5}, {1}, REDUCE_SUM), 4u * 120 + t);
    // Two stages: the stage-1 results plus the larger stage need.
    EXPECT_GE(query({2, 3, 4, 5}, {0, 1, 2, 3}, REDUCE_SUM), 4u * 6);
    EXPECT_EQ(get_f32(kOut, 256), guard);
    EXPECT_EQ(get_f32(kBuf, 256), guard);
}

// ---- int8 reductions (id 28) ----------------------------------------------------------------

qk_api_reduce_fix8b_t fix8b_record(const std::vector<int> &shape, const std::vector<int> &axes,
                                   int method, float s_in, float s_out, int32_t in_type,
                                   int32_t out_type) {
    const qk_api_reduce_t base = reduce_record(shape, axes, method);
    qk_api_reduce_fix8b_t rec = {};
    // Both records must have the same layout in their first 100 bytes. A field added or moved in
    // just one of them breaks this copy without a compile error. The scales and the two types are
    // set separately below.
    memcpy(&rec, &base, 100);
    rec.input_scale = s_in;
    rec.output_scale = s_out;
    rec.input_dtype = in_type;
    rec.output_dtype = out_type;
    return rec;
}

std::vector<int8_t> int8_values(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<int8_t> v(n);
    // The subtraction wraps in unsigned arithmetic and the cast to int brings the value back:
    // remainder 0 becomes -128 and 255 becomes 127, so the full INT8 range occurs.
    for (auto &x : v) x = (int8_t)(int)(g() % 256 - 128);
    return v;
}

// Rounding half away from zero, saturated to the range of the output.
double round_away(double x) { return x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5); }

struct fix8b_case {
    const char *name;
    std::vector<int> shape, axes;
    int method;
    float s_in, s_out;
    int32_t out_type;  // QK_DTYPE_INT8, QK_DTYPE_INT32 or QK_DTYPE_FP32
    int tolerance;     // in output units
};

TEST_F(ReduceE2E, Int8ReductionsMatchTheScaledReference) {
    const std::vector<fix8b_case> cases = {
        {"sum of 256 into INT32", {4, 8, 8}, {0, 1, 2}, REDUCE_SUM, 0.5f, 2.0f, QK_DTYPE_INT32, 0},
        {"mean into INT32 is the scaled sum", {2, 3, 16}, {2}, REDUCE_MEAN, 0.5f, 1.0f,
         QK_DTYPE_INT32, 0},
        {"maximum ignores both scales", {2, 70, 5, 9}, {1}, REDUCE_MAX, 3.0f, 7.0f, QK_DTYPE_INT8,
         0},
        {"INT8 to FP32 maximum", {3, 4, 64}, {2}, REDUCE_MAX, 3.0f, 7.0f, QK_DTYPE_FP32, 0},
        {"minimum over H", {2, 3, 9, 7}, {2}, REDUCE_MIN, 1.0f, 1.0f, QK_DTYPE_INT8, 0},
        {"mean over H-W", {2, 5, 6, 7}, {2, 3}, REDUCE_MEAN, 0.25f, 0.5f, QK_DTYPE_INT8, 1},
        {"sum over W into FP32", {2, 3, 4, 19}, {3}, REDUCE_SUM, 0.5f, 0.25f, QK_DTYPE_FP32, 0},
        {"mean over H-W into FP32", {2, 5, 6, 7}, {2, 3}, REDUCE_MEAN, 0.5f, 3.0f, QK_DTYPE_FP32,
         0},
        {"sum over three axes into FP32", {3, 4, 5}, {0, 1, 2}, REDUCE_SUM, 0.5f, 0.125f,
         QK_DTYPE_FP32, 0},
        {"sum over the batch and H", {3, 4, 5, 6}, {0, 2}, REDUCE_SUM, 0.5f, 0.125f,
         QK_DTYPE_INT8, 0},
        {"maximum over four axes", {2, 3, 4, 5}, {0, 1, 2, 3}, REDUCE_MAX, 1.0f, 1.0f,
         QK_DTYPE_INT8, 0},
    };
    for (const fix8b_case &c : cases) {
        const std::vector<int8_t> in = int8_values(count_of(c.shape), 7);
        put(kIn, in.data(), in.size());
        const qk_api_reduce_fix8b_t rec = fix8b_record(c.shape, c.axes, c.method, c.s_in, c.s_out,
                                                       QK_DTYPE_INT8, c.out_type);
        testing::internal::CaptureStdout();
        const int32_t rc = qk_host_request(0, QK_API_ID_REDUCE_FIX8B, &rec, sizeof(rec));
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, 0) << c.name << "\n" << out;
        std::vector<float> f(in.begin(), in.end());
        // A mean into INT32 is expected to be the scaled sum without the division, so the
        // reference is computed as a sum.
        const int m = c.method == REDUCE_MEAN && c.out_type == QK_DTYPE_INT32 ? REDUCE_SUM
                                                                              : c.method;
        std::vector<double> want = ref_reduce(f, c.shape, c.axes, m);
        for (double &w : want) {
            // Both scales are multiplied in, and only for sum and mean; maximum and minimum pass
            // input values through unscaled. A sum of 100 with scales 0.5 and 0.125 becomes 6.25,
            // which an INT8 output holds as 6.
            if (m == REDUCE_SUM || m == REDUCE_MEAN) w *= (double)c.s_in * c.s_out;
            // Halves move away from zero, so -2.5 becomes -3. The reference is not clamped, hence
            // a new INT8 case must keep its results in range: the batch and H case adds 15 values
            // of at most 128 in size, and 1920 x 0.0625 = 120 still fits.
            if (c.out_type != QK_DTYPE_FP32) w = round_away(w);
        }
        for (size_t i = 0; i < want.size(); i++) {
            double got = 0;
            if (c.out_type == QK_DTYPE_INT8) got = qk_test::read_back<int8_t>(kOut, want.size())[i];
            if (c.out_type == QK_DTYPE_INT32) got = qk_test::read_back<int32_t>(kOut, want.size())[i];
            if (c.out_type == QK_DTYPE_FP32) got = get_f32(kOut, want.size())[i];
            // FP32 results: within the rounding of FP32 arithmetic.
            const double slack =
                c.out_type == QK_DTYPE_FP32 ? 1e-5 * std::max(std::fabs(want[i]), 1.0) : 0.0;
            // Integer results must match exactly except for the INT8 mean, which may be off by
            // one. For FP32 the slack is relative with a floor of 1e-5, because sums of mixed
            // signs can end near zero where a purely relative bound would be too tight.
            ASSERT_LE(std::fabs(got - want[i]), c.tolerance + slack)
                << c.name << " element " << i << ": " << got << " vs " << want[i];
        }
    }
}

TEST_F(ReduceE2E, Int8MaximumOverExtentOneAxesConverts) {
    const std::vector<int8_t> in = {-128, -3, 0, 5, 127, 9};
    put(kIn, in.data(), in.size());
    // Scales of 5 would be visible at once if they were applied. The expected output is each input
    // value as a float, including both ends of the INT8 range.
    const qk_api_reduce_fix8b_t rec =
        fix8b_record({2, 1, 3}, {1}, REDUCE_MAX, 5.0f, 5.0f, QK_DTYPE_INT8, QK_DTYPE_FP32);
    ASSERT_EQ(qk_host_request(0, QK_API_ID_REDUCE_FIX8B, &rec, sizeof(rec)), 0);
    EXPECT_EQ(get_f32(kOut, 6), std::vector<float>(in.begin(), in.end()));
}

// ---- the entry adaptor ---------------------------------------------------------------------

query_args adaptor_args(const std::vector<int> &shape, const std::vector<int> &axes, int method,
                        int32_t in_type, int32_t out_type) {
    // query and switch_off stay 0, so the kernel performs the reduction with the switch on unless
    // the test sets one of them.
    query_args a = {};
    for (size_t i = 0; i < shape.size(); i++) a.shape[i] = shape[i];
    for (size_t i = 0; i < axes.size(); i++) a.axes[i] = axes[i];
    a.dims = (int32_t)shape.size();
    a.axis_num = (int32_t)axes.size();
    a.method = method;
    a.adaptor = 1;
    a.in_type = in_type;
    a.out_type = out_type;
    return a;
}

// Takes the arguments by value because it fills in size_out with the address of its own local. The
// returned size has a meaning only when the query flag is set; the other callers ignore it.
uint64_t run_adaptor(query_args a) {
    uint64_t size = 0;
    a.size_out = (uint64_t)(uintptr_t)&size;
    const std::vector<uint8_t> p = qk_test::zelk_payload(kKernel, a);
    EXPECT_EQ(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()), 0);
    return size;
}

TEST_F(ReduceE2E, AdaptorTakesTheRoadOfTheInputType) {
    // INT8: the int8 road with both types mapped (sum x 0.5 into INT32).
    const std::vector<int8_t> q = int8_values(24, 5);
    put(kIn, q.data(), q.size());
    run_adaptor(adaptor_args({2, 3, 4}, {2}, REDUCE_SUM, QK_DTYPE_INT8, QK_DTYPE_INT32));
    const std::vector<int32_t> got = qk_test::read_back<int32_t>(kOut, 6);
    for (int i = 0; i < 6; i++) {
        double sum = 0;
        for (int k = 0; k < 4; k++) sum += q[i * 4 + k];
        // The same rounding as in the INT8 cases above: a row that adds up to -5 gives -2.5 and is
        // stored as -3.
        EXPECT_EQ(got[i], (int32_t)round_away(sum * 0.5)) << i;
    }
    // FP16: the float road (the output spec's type is not used).
    const std::vector<uint16_t> h = {0x3c00, 0x4000, 0x4200, 0x4400, 0xbc00, 0x3800};  // 1 2 3 4 -1 .5
    put(kIn, h.data(), 12);
    run_adaptor(adaptor_args({2, 3}, {1}, REDUCE_SUM, QK_DTYPE_FP16, QK_DTYPE_INT8));
    // The rows are 1 + 2 + 3 = 6, which is 0x4600 in FP16, and 4 - 1 + 0.5 = 3.5, which is 0x4300.
    // The output stays FP16 although the output tensor says INT8.
    EXPECT_EQ(qk_test::read_back<uint16_t>(kOut, 2), (std::vector<uint16_t>{0x4600, 0x4300}));
    // The size query through the flag at 64: the channel road of (2, 3, 4, 5).
    query_args a = adaptor_args({2, 3, 4, 5}, {1}, REDUCE_SUM, QK_DTYPE_FP32, QK_DTYPE_FP32);
    a.query = 1;
    // The adaptor's flag and the direct call must report the same size for the same shape and
    // axes.
    EXPECT_EQ(run_adaptor(a), query({2, 3, 4, 5}, {1}, REDUCE_SUM));
}

TEST_F(ReduceE2E, AdaptorWithoutTheSwitchIgnoresOtherTypes) {
    const std::vector<float> guard(16, 3.0f);
    put(kOut, guard.data(), 64);
    // The same INT16 request ends the process with status 233 when the switch is on, as
    // AdaptorRefusesOtherTypes checks. With the switch off it must return normally and leave the
    // 64 guard bytes alone.
    query_args a = adaptor_args({2, 3}, {1}, REDUCE_SUM, QK_DTYPE_INT16, QK_DTYPE_INT16);
    a.switch_off = 1;
    run_adaptor(a);
    EXPECT_EQ(get_f32(kOut, 16), guard);
}

// ---- the runner ----------------------------------------------------------------------------

TEST(ReduceRunnerTest, DemoChecksTheRowSums) {
    // Starts at a failing value, so a run that never reports its status cannot pass.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line :
         {"demo: reduce (24) answers 0: ok\n",
          "demo: reduce: sums of 6 rows of 8 FP32 values, the bytes behind untouched: ok\n",
          "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

// ---- refusals -----------------------------------------------------------------------------

void post_in_child(const qk_api_reduce_t &rec) {
    // Runs in the child of a death test. The device is not closed because the request is expected
    // to end the process; if it returned, the death assertion would fail.
    qk_host_open(0, kMem);
    qk_host_request(0, QK_API_ID_REDUCE, &rec, sizeof(rec));
}

// Each case pairs a bad record with the exit status and the message of the check that must stop
// it: 255 for the always-active assertions and 233 for the request checks. The plane count case is
// chosen at the edge: 65536 x 32768 = 2147483648, one more than an int holds.
TEST(ReduceDeathTest, RefusedBeforeAnyCommand) {
    const std::string func = "nodechip_reduce_full";
    auto always = [&](const std::string &expr) {
        return qk_test::assert_re(kLayer, func, "[0-9]+", expr, "none.").substr(1);
    };
    struct refusal {
        const char *name;
        qk_api_reduce_t rec;
        int status;
        std::string re;
    };
    std::vector<refusal> cases;
    qk_api_reduce_t r = reduce_record({2, 3, 4, 5}, {4}, REDUCE_SUM);
    cases.push_back({"axis 4 of 4", r, 255, always("axis_list[i] >= 0 && axis_list[i] < dims")});
    r = reduce_record({2, 3, 4, 5}, {1}, REDUCE_SUM);
    // Only the count is changed; the shape still has four entries, so the count itself must be
    // what is refused.
    r.dims = 9;
    cases.push_back({"dims 9", r, 255, always("dims > 0 && dims <= 8")});
    r = reduce_record({2, 3, 4, 5}, {1}, REDUCE_SUM);
    r.axis_num = 9;
    cases.push_back({"axis count 9", r, 255, always("axis_num >= 0 && axis_num <= 8")});
    cases.push_back({"method 7", reduce_record({2, 3, 4, 5}, {1}, 7), 233,
                     qk_test::request_re(kLayer, func, "[0-9]+",
                                         "method >= REDUCE_MEAN && method <= REDUCE_L1")
                         .substr(1)});
    // Reduced and kept axes alternate, so no axis can be merged with its neighbour and the shape
    // cannot come down to four.
    cases.push_back({"six runs", reduce_record({2, 3, 4, 5, 6}, {0, 2, 4}, REDUCE_SUM), 233,
                     qk_test::request_re(kLayer, "process_shape", "[0-9]+",
                                         "minimum_merged_dims <= 4")
                         .substr(1)});
    // 65537 is prime: refolded as 1 x 65537, a row too wide for one lane.
    cases.push_back({"prime row", reduce_record({65537}, {0}, REDUCE_SUM), 233,
                     qk_test::request_re(kLayer, "split_ch_align_bank", "[0-9]+",
                                         "hslice > 0")
                         .substr(1)});
    // The row is longer than the 24560 values that LongRowsAreRefolded takes as one row, and for
    // this shape a refusal is expected instead of a refold.
    qk_api_reduce_t wide = reduce_record({1, 64, 8, 40000}, {3}, REDUCE_SUM);
    cases.push_back({"row of 40000", wide, 233,
                     qk_test::request_re(kLayer, "split_ch_align_bank", "[0-9]+",
                                         "hslice > 0")
                         .substr(1)});
    // Planes of an H-W reduction counted past the int range.
    cases.push_back({"n x c past the int range",
                     reduce_record({65536, 32768, 2, 2}, {2, 3}, REDUCE_SUM), 233,
                     qk_test::request_re(kLayer, "nodechip_reduce_hw", "[0-9]+",
                                         "n * c <= (2147483647)")
                         .substr(1)});
    qk_api_reduce_t bad_type = reduce_record({2, 3}, {1}, REDUCE_SUM);
    bad_type.dtype = 11;
    cases.push_back({"type code 11", bad_type, 233,
                     qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert",
                                         "[0-9]+", "0")
                         .substr(1)});
    qk_api_reduce_t no_buffer = reduce_record({2, 3, 4, 5}, {1}, REDUCE_SUM);
    // Reducing the channel axis goes through a permuted copy in the work buffer, so it cannot run
    // without a buffer address, unlike the spatial axes, for which the size query reports 0.
    no_buffer.buffer_global_addr = 0;
    cases.push_back({"channel axis without a buffer", no_buffer, 255, ""});
    // Every case runs in its own child process, so one refusal does not keep the next from being
    // tested.
    for (const refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(post_in_child(c.rec)), testing::ExitedWithCode(c.status), c.re)
            << c.name;
}

void adaptor_in_child(const query_args &a) {
    // The registration made by the ReduceE2E suite does not cover this suite, so the child
    // registers the kernel before it posts.
    tpu_register_kernel_func(kKernel, query_kernel);
    qk_host_open(0, kMem);
    run_adaptor(a);
}

TEST(ReduceDeathTest, AdaptorRefusesOtherTypes) {
    EXPECT_EXIT(
        QK_DEATH(adaptor_in_child(
            adaptor_args({2, 3}, {1}, REDUCE_SUM, QK_DTYPE_INT16, QK_DTYPE_INT16))),
        testing::ExitedWithCode(233),
        qk_test::request_re("firmware_core/src/global_layer/api_reduce_full_global",
                            "api_reduce_full_global", "[0-9]+", "0")
            .substr(1));
}

void post_fix8b_in_child(const qk_api_reduce_fix8b_t &rec) {
    qk_host_open(0, kMem);
    qk_host_request(0, QK_API_ID_REDUCE_FIX8B, &rec, sizeof(rec));
}

// The first record reduces an axis of extent 1 by a sum, which the int8 entry refuses although a
// maximum over such an axis is accepted. The second asks for L2, beyond REDUCE_PROD, and the third
// names axis 3 of a three-axis shape.
TEST(ReduceDeathTest, Int8Refusals) {
    const std::string layer = "firmware_core/src/global_layer/nodechip_reduce_fix8b";
    const std::string func = "nodechip_reduce_fix8b_full";
    EXPECT_EXIT(QK_DEATH(post_fix8b_in_child(fix8b_record({2, 1, 3}, {1}, REDUCE_SUM, 1, 1,
                                                          QK_DTYPE_INT8, QK_DTYPE_INT8))),
                testing::ExitedWithCode(233),
                qk_test::request_re(layer, func, "[0-9]+",
                                    "method != REDUCE_MEAN && method != REDUCE_SUM")
                    .substr(1));
    EXPECT_EXIT(QK_DEATH(post_fix8b_in_child(fix8b_record({2, 4, 3}, {1}, REDUCE_L2, 1, 1,
                                                          QK_DTYPE_INT8, QK_DTYPE_INT8))),
                testing::ExitedWithCode(233),
                qk_test::request_re(layer, func, "[0-9]+",
                                    "method >= REDUCE_MEAN && method <= REDUCE_PROD")
                    .substr(1));
    qk_api_reduce_fix8b_t r =
        fix8b_record({2, 4, 3}, {3}, REDUCE_SUM, 1, 1, QK_DTYPE_INT8, QK_DTYPE_INT8);
    EXPECT_EXIT(QK_DEATH(post_fix8b_in_child(r)), testing::ExitedWithCode(255),
                qk_test::assert_re(layer, func, "[0-9]+",
                                   "axis_list[i] >= 0 && axis_list[i] < dims", "none.")
                    .substr(1));
}

TEST(ReduceDeathTest, ShortRecordIsRefused) {
    // The record itself is valid, so only the posted length of 100 bytes, shorter than the record,
    // can cause the refusal.
    const qk_api_reduce_t rec = reduce_record({2, 3}, {1}, REDUCE_SUM);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_REDUCE, &rec, 100);
                }),
                testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_reduce", "qk_api_reduce",
                                    "[0-9]+", "size == sizeof(qk_api_reduce_t)")
                    .substr(1));
}

}  // namespace

}  // namespace host_reduce_end_to_end_test
