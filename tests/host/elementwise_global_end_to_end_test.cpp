// Element-wise global layers over one tensor, end to end: the host runtime
// posts the requests of ids 30 (activation), 15 (relu) and 47 (constant
// fill), or a named kernel that runs the cast layer or an entry adaptor
// between tpu_initialize and tpu_poll; the firmware routes it, the engine
// threads compute, and the host reads global memory back and compares it
// with plain loops written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_active_global.h"
#include "nodechip_cast.h"
#include "nodechip_clip.h"
#include "nodechip_constant_fill.h"
#include "nodechip_relu_parallel.h"
#include "nodechip_round_fp.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_elementwise_global_end_to_end_test {

namespace {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (4u << 20), kOut2 = G + (8u << 20);
constexpr const char *kKernel = "elementwise_global_e2e";
// A write shows up only where the value differs from this byte, so expected results should not
// consist of 0xee.
constexpr uint8_t kGuard = 0xee;

// ---- the test kernel --------------------------------------------------------------------

enum layer_op : int32_t {
    // OP_CAST calls the layer itself, the OP_API_ values go through an entry adaptor. The choice
    // also decides which set of type and rounding codes the record must carry.
    OP_CAST,
    OP_API_CAST,
    OP_API_ACTIVE,
    OP_API_RELU,
    OP_API_FILL,
    OP_API_CLIP,
};

// One record serves every operation, so it travels as plain bytes and must stay trivially
// copyable. Clip borrows fields: coef[0] and coef[1] are its bounds, code its relu flag and limit
// the relu's upper limit.
struct layer_args {
    int32_t op;
    int32_t dims;
    int32_t shape[8];
    int32_t src_dtype, dst_dtype, round_mode;  // data_type_t for the layer, API codes else
    int32_t code;
    float coef[8];
    float limit;
    uint32_t value;
    uint64_t in, out;
};

// Runs one operation chosen by the record. The record is copied to a local first, as a bare
// pointer says nothing about its alignment.
void layer_kernel(const void *record) {
    layer_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in = {}, out = {};
    in.addr = a.in;
    in.dtype = a.src_dtype;
    in.dims = a.dims;
    // All eight extents are copied whatever dims says, so a test can pass dims 9 without a read
    // past the array.
    memcpy(in.shape, a.shape, sizeof(in.shape));
    // The output spec carries its address and nothing else; a destination type reaches the adaptor
    // in its parameter record, not here.
    out.addr = a.out;
    tpu_initialize();
    switch (a.op) {
    case OP_CAST:
        nodechip_cast(a.in, a.out, a.shape, a.dims, (data_type_t)a.src_dtype,
                      (data_type_t)a.dst_dtype, (round_mode_t)a.round_mode);
        break;
    case OP_API_CAST: {
        // The parameter records are filled by position, here and in the relu, clip and fill cases.
        // A change in their field order must be followed in these initialisers.
        const cast_common_spec_t p = {a.src_dtype, a.dst_dtype, a.round_mode};
        api_cast_global(&in, &out, &p);
        break;
    }
    case OP_API_ACTIVE: {
        active_common_spec_t p = {};
        p.active_type = a.code;
        memcpy(p.coef, a.coef, sizeof(p.coef));
        api_active_global(&in, &out, &p);
        break;
    }
    case OP_API_RELU: {
        const relu_spec_t p = {a.limit};
        api_relu_global(&in, &out, &p);
        break;
    }
    case OP_API_CLIP: {
        const clip_spec_t p = {a.coef[0], a.coef[1], a.code, a.limit};
        api_clip_global(&in, &out, &p);
        break;
    }
    case OP_API_FILL: {
        const constantfill_common_spec_t p = {a.value, a.dst_dtype};
        api_constant_fill_global(&in, &out, &p);
        break;
    }
    }
    tpu_poll();
}

// Starts from an all-zero record, so a field that a test does not set is 0, such as the relu flag
// of a clip. Input and output default to kIn and kOut.
layer_args args_of(layer_op op, const std::vector<int> &shape) {
    layer_args a = {};
    a.op = op;
    a.dims = (int32_t)shape.size();
    for (size_t i = 0; i < shape.size() && i < 8; i++) a.shape[i] = shape[i];
    a.in = kIn;
    a.out = kOut;
    return a;
}

// ---- data and references ------------------------------------------------------------------

template <typename T>
void put(uint64_t addr, const std::vector<T> &v) {
    // A failed ASSERT_EQ here leaves put but not the calling test, which then goes on with the old
    // memory contents and the failure already recorded.
    ASSERT_EQ(qk_host_s2d(0, addr, v.data(), v.size() * sizeof(T)), 0);
}

template <typename T>
std::vector<T> get(uint64_t addr, size_t count) {
    // The element type picks the kind of comparison. FP32 results read as uint32_t are compared
    // bit for bit, so -0.0 differs from 0.0; read as float the two are equal.
    return qk_test::read_back<T>(addr, count);
}

// Must come before the request under test and after any earlier one that wrote to the same place.
void guard(uint64_t addr, size_t bytes) { put(addr, std::vector<uint8_t>(bytes, kGuard)); }

bool guarded(uint64_t addr, size_t bytes) {
    return get<uint8_t>(addr, bytes) == std::vector<uint8_t>(bytes, kGuard);
}

// Values in (-range, range), with both signs and a few exact halves.
std::vector<float> random_floats(size_t n, float range, uint32_t seed) {
    // A fixed seed repeats the data from run to run. The distribution's algorithm is left to the
    // standard library, though, so expected results are computed from the returned values and not
    // written down as numbers.
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-range, range);
    std::vector<float> v(n);
    // Every seventh element is an exact half between -3.5 and 4.5, whatever the range: i = 3 gives
    // 3 - 4 + 0.5 = -0.5, i = 10 gives 1 - 4 + 0.5 = -2.5. These are the values on which rounding
    // modes part ways, so a range below 4.5 would no longer bound the data.
    for (size_t i = 0; i < n; i++) v[i] = i % 7 == 3 ? (float)((int)(i % 9) - 4) + 0.5f : d(g);
    return v;
}

uint32_t bits(float f) {
    // Copying the bytes keeps the sign of zero, which a conversion to an integer would lose.
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

std::vector<uint32_t> bits(const std::vector<float> &v) {
    std::vector<uint32_t> out(v.size());
    for (size_t i = 0; i < v.size(); i++) out[i] = bits(v[i]);
    return out;
}

// The shape may have at most eight entries. A test that wants a wrong number of dims changes
// r.dims afterwards and leaves the extents alone.
qk_api_active_t active_record(const std::vector<int> &shape, int code, int32_t dtype) {
    qk_api_active_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    for (size_t i = 0; i < shape.size(); i++) r.shape[i] = shape[i];
    r.dims = (int32_t)shape.size();
    r.active_type = code;
    r.dtype = dtype;
    return r;
}

qk_api_relu_t relu_record(int n, int c, int h, int w, float limit) {
    qk_api_relu_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.n = n;
    r.c = c;
    r.h = h;
    r.w = w;
    r.upper_limit = limit;
    r.dtype = QK_DTYPE_FP32;
    return r;
}

// The value is a bit pattern and is not converted to dtype: 1.5 in FP32 is passed as 0x3fc00000.
qk_api_constant_fill_t fill_record(const std::vector<int> &shape, uint32_t value, int32_t dtype) {
    qk_api_constant_fill_t r = {};
    r.output_global_addr = kOut;
    for (size_t i = 0; i < shape.size(); i++) r.shape[i] = shape[i];
    r.dims = (int32_t)shape.size();
    r.value = value;
    r.dtype = dtype;
    return r;
}

template <typename Rec>
int32_t request(uint32_t id, const Rec &rec) {
    // The size is that of the record's type, so it matches by construction. Tests of the size
    // check call qk_host_request themselves.
    return qk_host_request(0, id, &rec, sizeof(rec));
}

// Opens a fresh device for each test. The refusal tests are plain TESTs instead, because they open
// the device inside the child process that is meant to die.
class ElementwiseGlobalE2E : public ::testing::Test {
protected:
    // Once per suite is enough, as the name stays registered across the opening and closing of the
    // device.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, layer_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // A test that ends between forbid and allow would otherwise leave the switch off for the
        // next one.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// ---- activation -------------------------------------------------------------------------

TEST_F(ElementwiseGlobalE2E, AbsoluteValueOfAHundredThousandElements) {
    const size_t n = 100000;
    const std::vector<float> x = random_floats(n, 1000.0f, 1);
    put(kIn, x);
    // Covers 64 bytes on either side of the result, so that a step starting too early or running
    // too far is seen.
    guard(kOut - 64, n * 4 + 128);
    EXPECT_EQ(request(QK_API_ID_ACTIVE, active_record({(int)n}, 8, QK_DTYPE_FP32)), 0);
    std::vector<uint32_t> want = bits(x);
    // Absolute value only clears the sign bit, so the result must be exact: -2.5 is 0xc0200000 and
    // becomes 0x40200000.
    for (uint32_t &u : want) u &= 0x7fffffffu;
    EXPECT_EQ(get<uint32_t>(kOut, n), want);
    EXPECT_TRUE(guarded(kOut - 64, 64));
    EXPECT_TRUE(guarded(kOut + n * 4, 64));
}

// Sigmoid is an approximation, so its bits cannot be foretold from std::exp. The test asks instead
// that a shorter run give exactly the first values of the long one, however the work is divided.
TEST_F(ElementwiseGlobalE2E, SigmoidDoesNotDependOnTheSteps) {
    const std::vector<float> x = random_floats(100000, 8.0f, 2);
    put(kIn, x);
    EXPECT_EQ(request(QK_API_ID_ACTIVE, active_record({100000}, 1, QK_DTYPE_FP32)), 0);
    const std::vector<uint32_t> whole = get<uint32_t>(kOut, 100000);
    for (int n : {16385, 100}) {
        // Wipes the previous result. Without this the values of the longer run would still be
        // there and the comparison would pass on its own.
        guard(kOut, 100000 * 4);
        EXPECT_EQ(request(QK_API_ID_ACTIVE, active_record({n}, 1, QK_DTYPE_FP32)), 0);
        EXPECT_EQ(get<uint32_t>(kOut, n), std::vector<uint32_t>(whole.begin(), whole.begin() + n))
            << n;
        EXPECT_TRUE(guarded(kOut + n * 4, 64)) << n;
    }
    // A sanity look at the values themselves.
    for (size_t i = 0; i < 100000; i += 997) {
        // Every 997th value is checked, 101 in all, with a tolerance that allows for the
        // approximation.
        float y;
        memcpy(&y, &whole[i], 4);
        EXPECT_NEAR(y, 1.0f / (1.0f + std::exp(-x[i])), 1e-5f) << i;
    }
}

TEST_F(ElementwiseGlobalE2E, ActivationShapes) {
    // The number of dims stands apart from the shape so that they can disagree: the first case has
    // extents 7 and 9 but dims 0, and must write one element, not 63.
    struct shape_case {
        const char *name;
        std::vector<int> shape;
        int dims;
        size_t written;
    };
    const shape_case cases[] = {
        {"dims 0: one element", {7, 9}, 0, 1},
        {"an empty extent", {4, 0, 5}, 3, 0},
        {"100 elements", {100}, 1, 100},
        {"16385 elements", {5, 29, 113}, 3, 16385},
        {"4-d", {2, 3, 4, 5}, 4, 120},
    };
    const std::vector<float> x = random_floats(20000, 50.0f, 3);
    put(kIn, x);
    for (const shape_case &c : cases) {
        // All cases share the input, so an earlier case's output would pass for this one's if it
        // were not overwritten.
        guard(kOut, 20000 * 4);
        qk_api_active_t r = active_record(c.shape, 8, QK_DTYPE_FP32);
        r.dims = c.dims;
        EXPECT_EQ(request(QK_API_ID_ACTIVE, r), 0) << c.name;
        std::vector<uint32_t> want = bits(std::vector<float>(x.begin(), x.begin() + c.written));
        for (uint32_t &u : want) u &= 0x7fffffffu;
        EXPECT_EQ(get<uint32_t>(kOut, c.written), want) << c.name;
        // For the empty shape this checks from the first output byte, which shows that nothing was
        // written.
        EXPECT_TRUE(guarded(kOut + c.written * 4, 64)) << c.name;
    }
}

TEST_F(ElementwiseGlobalE2E, HardSigmoidAndSign) {
    const std::vector<float> x = random_floats(3000, 6.0f, 4);
    put(kIn, x);
    qk_api_active_t r = active_record({3000}, 31, QK_DTYPE_FP32);
    // For this code coef[0] is added and coef[1] multiplies: y = 0.5 * x + 0.2, held to 0..1. So x
    // = 1 gives 0.7, and x = -0.5 gives -0.05 and hence 0.
    r.coef[0] = 0.2f;
    r.coef[1] = 0.5f;
    EXPECT_EQ(request(QK_API_ID_ACTIVE, r), 0);
    const std::vector<float> y = get<float>(kOut, 3000);
    for (size_t i = 0; i < x.size(); i++) {
        volatile float prod = 0.5f * x[i];  // rounded before the add: no fused multiply-add
        const float want = std::min(std::max(prod + 0.2f, 0.0f), 1.0f);
        ASSERT_EQ(bits(y[i]), bits(want)) << i << " x " << x[i];
    }
    // Sign on INT8.
    const std::vector<int8_t> v = {-128, -3, -1, 0, 1, 5, 127, 0};
    // Replaces the first eight bytes of the float input. The extremes -128 and 127 must come out
    // as -1 and 1, and zero stays zero.
    put(kIn, v);
    EXPECT_EQ(request(QK_API_ID_ACTIVE, active_record({8}, 28, QK_DTYPE_INT8)), 0);
    EXPECT_EQ(get<int8_t>(kOut, 8), (std::vector<int8_t>{-1, -1, -1, 0, 1, 1, 1, 0}));
}

// The request still answers 0 in these cases, so the return value cannot tell that the work was
// left out; the guard bytes do.
TEST_F(ElementwiseGlobalE2E, UnsupportedCodeWithTheSwitchOffLeavesTheOutput) {
    put(kIn, random_floats(64, 5.0f, 5));
    for (int code : {2, 35}) {
        guard(kOut, 256);
        forbid_atomic_cmodel_assert();
        EXPECT_EQ(request(QK_API_ID_ACTIVE, active_record({64}, code, QK_DTYPE_FP32)), 0);
        allow_atomic_cmodel_assert();
        EXPECT_TRUE(guarded(kOut, 256)) << code;
    }
    // A 4-bit type, which the lanes do not hold, likewise.
    guard(kOut, 256);
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(request(QK_API_ID_ACTIVE, active_record({64}, 8, QK_DTYPE_INT4)), 0);
    // Filled by hand because clip_record sets the type to FP32.
    qk_api_clip_float_t clip = {};
    clip.output_global_addr = kOut;
    clip.dims = 1;
    clip.shape[0] = 64;
    clip.dtype = QK_DTYPE_UINT4;
    EXPECT_EQ(request(QK_API_ID_CLIP_FLOAT, clip), 0);
    allow_atomic_cmodel_assert();
    EXPECT_TRUE(guarded(kOut, 256));
}

TEST(ElementwiseGlobalDeathTest, ActivationRefusals) {
    // This record fails the type check. It is well formed otherwise, so the message can come from
    // no other condition.
    const qk_api_active_t fp16 = active_record({16}, 0, QK_DTYPE_FP16);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    request(QK_API_ID_ACTIVE, fp16);
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("Assertion \"dtype == DT_FP32 && \"active only support "
                                   "float32\"\" failed.\n"));
    // The same FP16 record with the wrong size: the size message must appear, which shows that the
    // size is checked before the type.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_ACTIVE, &fp16, 88);
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape("QK_API_ID_ACTIVE: qk_api_active\n") +
                    qk_test::layer_request_re("firmware_core/src/global_layer/nodechip_active",
                                              "qk_api_active",
                                              "size == sizeof(qk_api_active_t)"));
    qk_api_active_t nine = active_record({1, 1, 1, 1, 1, 1, 1, 1}, 8, QK_DTYPE_FP32);
    nine.dims = 9;
    // The limit on dims holds with the switch on or off and ends with status 255, where the checks
    // above end with 233 under the switch. A larger dims would otherwise reach past the eight
    // extents.
    for (bool on : {true, false}) {
        EXPECT_EXIT(QK_DEATH({
                        qk_host_open(0, kMem);
                        if (!on) forbid_atomic_cmodel_assert();
                        request(QK_API_ID_ACTIVE, nine);
                    }),
                    testing::ExitedWithCode(255),
                    qk_test::re_escape("QK_API_ID_ACTIVE: qk_api_active\n") +
                        qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_active",
                                                  "qk_api_active", "dims <= 8"));
    }
}

// ---- relu --------------------------------------------------------------------------------

TEST_F(ElementwiseGlobalE2E, ReluWithAndWithoutLimit) {
    const size_t n = 300000;
    const std::vector<float> x = random_floats(n, 10.0f, 6);
    put(kIn, x);
    // Only a limit above 0 applies. An input of 7.5 gives 6 for the first limit and stays 7.5 for
    // 0 and -1.
    for (float limit : {6.0f, 0.0f, -1.0f}) {
        guard(kOut, n * 4 + 64);
        // Capturing must end before the checks below, so that their failure messages are not
        // swallowed with the firmware's output.
        testing::internal::CaptureStdout();
        EXPECT_EQ(request(QK_API_ID_RELU, relu_record(1, 1, 1, (int)n, limit)), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("QK_API_ID_RELU: qk_api_relu\n[DBG] max_n=4 max_c=64 max_h=256 max_w=16\n"),
                  std::string::npos)
            << out;
        std::vector<uint32_t> want(n);
        for (size_t i = 0; i < n; i++) {
            // Written as a comparison so that every input not above zero, -0.0 included, gives
            // +0.0. The results are compared by bits, where the sign of zero counts.
            float y = x[i] > 0.0f ? x[i] : 0.0f;
            if (limit > 0.0f && y > limit) y = limit;
            want[i] = bits(y);
        }
        EXPECT_EQ(get<uint32_t>(kOut, n), want) << limit;
        EXPECT_TRUE(guarded(kOut + n * 4, 64)) << limit;
    }
}

TEST_F(ElementwiseGlobalE2E, ReluWithoutBatchesDoesNothing) {
    put(kIn, random_floats(64, 10.0f, 7));
    guard(kOut, 256);
    testing::internal::CaptureStdout();
    // The other extents make 64 elements, the whole 256 guarded bytes, so a batch count wrongly
    // taken as 1 would be noticed.
    EXPECT_EQ(request(QK_API_ID_RELU, relu_record(0, 4, 4, 4, 0.0f)), 0);
    // The whole output is compared, not searched: the limits line that a relu with work prints
    // must be absent.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "QK_API_ID_RELU: qk_api_relu\nexit api_route\n");
    EXPECT_TRUE(guarded(kOut, 256));
}

TEST(ElementwiseGlobalRunnerTest, DemoAndTheGeneralForm) {
    // Starts at -1 so that a runner that never reports a status fails the check.
    int status = -1;
    std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line :
         {"demo: activation (30) answers 0: ok\n",
          "demo: activation: absolute value of 40 FP32 values, the bytes behind them untouched: ok\n",
          "demo: relu (15) answers 0: ok\n",
          "demo: relu: min(max(x, 0), 6) of 40 FP32 values, the bytes behind them untouched: ok\n",
          "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // The general form reaches the constant fill.
    char tmpl[] = "/tmp/qk_fill_XXXXXX";
    // mkdtemp writes the final name into its argument, hence the writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const qk_api_constant_fill_t rec = fill_record({3, 4}, 0x01020304u, QK_DTYPE_INT32);
    // The file holds the bare bytes of the record, which the runner sends as the request with id
    // 47.
    qk_test::write_file(dir + "/fill.rec", &rec, sizeof(rec));
    out = qk_test::runner_output("request 47 " + dir + "/fill.rec --dump " + qk_test::hex(kOut) +
                                     " 48 " + dir + "/out.bin",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("result: 0\n"), std::string::npos) << out;
    std::vector<uint8_t> want;
    // Twelve INT32 elements make the 48 bytes of the dump. The value 0x01020304 lies in memory low
    // byte first, as 4, 3, 2, 1.
    for (int i = 0; i < 12; i++) want.insert(want.end(), {4, 3, 2, 1});
    EXPECT_EQ(qk_test::read_file(dir + "/out.bin"), want);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// ---- constant fill -----------------------------------------------------------------------

TEST_F(ElementwiseGlobalE2E, ConstantFillShapes) {
    struct fill_case {
        std::vector<int> shape;
        size_t count;
    };
    // A shape without dims counts as one element. The others multiply out: 2 * 3 * 4 * 5 * 6 * 7 =
    // 5040 and 3 * 9 = 27, with ones in between changing nothing.
    const fill_case cases[] = {
        {{}, 1}, {{2, 3, 4}, 24}, {{2, 3, 4, 5, 6, 7}, 5040}, {{3, 1, 1, 1, 1, 1, 1, 9}, 27}};
    for (const fill_case &c : cases) {
        guard(kOut, 6000 * 4);
        EXPECT_EQ(request(QK_API_ID_CONSTANT_FILL, fill_record(c.shape, 0x3fc00000u, QK_DTYPE_FP32)),
                  0);
        EXPECT_EQ(get<uint32_t>(kOut, c.count), std::vector<uint32_t>(c.count, 0x3fc00000u))
            << c.count;
        EXPECT_TRUE(guarded(kOut + c.count * 4, 64)) << c.count;
    }
    // A shape without elements fills nothing.
    guard(kOut, 64);
    // An extent of zero or below makes the shape empty. In the last shape the other extents
    // multiply to 2^32, which is refused when no extent is 0, but here the leading 0 must win.
    for (const std::vector<int> &empty :
         {std::vector<int>{2, 0, 3}, {2, 3, 4, 5, 0, 7}, {-1, 4}, {0, 1, 1, 65536, 65536}})
        EXPECT_EQ(request(QK_API_ID_CONSTANT_FILL, fill_record(empty, 1, QK_DTYPE_FP32)), 0);
    EXPECT_TRUE(guarded(kOut, 64));
    // An integer type of four bytes takes the pattern as it is.
    EXPECT_EQ(request(QK_API_ID_CONSTANT_FILL, fill_record({5}, 0xdeadbeefu, QK_DTYPE_INT32)), 0);
    EXPECT_EQ(get<uint32_t>(kOut, 5), std::vector<uint32_t>(5, 0xdeadbeefu));
    // With the switch off a narrower type takes the low bytes of the value.
    guard(kOut, 64);
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(request(QK_API_ID_CONSTANT_FILL, fill_record({2, 3}, 0x12343c00u, QK_DTYPE_FP16)), 0);
    // Must follow the FP16 fill, as it overwrites the first three of its twelve bytes. FP16 takes
    // 0x3c00 from the value, stored as 00 3c, and INT8 takes 0x7f. The fourth byte is therefore
    // still the 3c of the second FP16 element.
    EXPECT_EQ(request(QK_API_ID_CONSTANT_FILL, fill_record({3}, 0xabcdef7fu, QK_DTYPE_INT8)), 0);
    allow_atomic_cmodel_assert();
    std::vector<uint8_t> want = {0x7f, 0x7f, 0x7f, 0x3c, 0x00, 0x3c, 0x00, 0x3c,
                                 0x00, 0x3c, 0x00, 0x3c};
    EXPECT_EQ(get<uint8_t>(kOut, 12), want);
    EXPECT_TRUE(guarded(kOut + 12, 52));
}

TEST(ElementwiseGlobalDeathTest, ConstantFillRefusals) {
    const std::string path = "firmware_core/src/global_layer/nodechip_constant_fill";
    // Two bytes per element break the four-byte rule. It is an assertion under the switch only:
    // with the switch off ConstantFillShapes has the same type filled.
    const qk_api_constant_fill_t fp16 = fill_record({4}, 0, QK_DTYPE_FP16);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    request(QK_API_ID_CONSTANT_FILL, fp16);
                }),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re(path, "nodechip_constant_fill",
                                          "tpu_data_type_size(filled_dtype) == 4"));
    // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits and pass for an empty shape.
    const qk_api_constant_fill_t big = fill_record({1, 1, 1, 65536, 65536}, 0, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    request(QK_API_ID_CONSTANT_FILL, big);
                }),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re(path, "nodechip_constant_fill", "prod <= 0x7fffffff"));
    // Unlike the element size, the element count is still refused with the switch off, only with
    // another status and message.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    forbid_atomic_cmodel_assert();
                    request(QK_API_ID_CONSTANT_FILL, big);
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(path, "nodechip_constant_fill", "prod <= 0x7fffffff"));
    qk_api_constant_fill_t nine = fill_record({1, 1, 1, 1, 1, 1, 1, 1}, 0, QK_DTYPE_FP32);
    nine.dims = 9;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    request(QK_API_ID_CONSTANT_FILL, nine);
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re("firmware_core/include/nodechip_constant_fill",
                                          "qk_api_constant_fill", "dims <= 8"));
}

// ---- clip and round -------------------------------------------------------------------------

qk_api_clip_float_t clip_record(const std::vector<int> &shape, float min, float max, int if_relu,
                                float limit) {
    // The type is FP32; a test of another type must change r.dtype afterwards.
    qk_api_clip_float_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    for (size_t i = 0; i < shape.size(); i++) r.shape[i] = shape[i];
    r.dims = (int32_t)shape.size();
    r.min = min;
    r.max = max;
    r.if_relu = if_relu;
    r.dtype = QK_DTYPE_FP32;
    r.relu_upper_limit = limit;
    return r;
}

TEST_F(ElementwiseGlobalE2E, ClipRequests) {
    struct clip_case {
        std::vector<float> x;
        float min, max;
        int if_relu;
        float limit;
        std::vector<float> want;
    };
    // The bounds apply first, then the relu, then its limit. In the second case -5, 3, 7 pass the
    // bounds unchanged, become 0, 3, 7 after the relu and 0, 3, 4 after the limit of 4.
    const clip_case cases[] = {
        {{-1, 3, 7}, 0, 6, 0, 0, {0, 3, 6}},
        {{-5, 3, 7}, -10, 10, 1, 4, {0, 3, 4}},
        {{-5, 3, 17}, -10, 10, 1, 0, {0, 3, 10}},  // limit 0: none after the relu
        {{-5, 3, 17}, -2, 10, 0, 4, {-2, 3, 10}},  // no relu: the limit is not read
    };
    for (const clip_case &c : cases) {
        put(kIn, c.x);
        EXPECT_EQ(request(QK_API_ID_CLIP_FLOAT,
                          clip_record({(int)c.x.size()}, c.min, c.max, c.if_relu, c.limit)),
                  0);
        EXPECT_EQ(get<float>(kOut, c.x.size()), c.want);
    }
    // Two single-row steps of 65535 and 4465 elements.
    const size_t n = 70000;
    const std::vector<float> x = random_floats(n, 20.0f, 9);
    put(kIn, x);
    guard(kOut, n * 4 + 64);
    // Two dims whose product is 70000, so the step boundary at 65535 falls inside the last row and
    // not at the end of one.
    EXPECT_EQ(request(QK_API_ID_CLIP_FLOAT, clip_record({7, 10000}, -3.0f, 5.0f, 0, 0.0f)), 0);
    std::vector<float> want(n);
    for (size_t i = 0; i < n; i++) want[i] = std::max(std::min(x[i], 5.0f), -3.0f);
    EXPECT_EQ(get<float>(kOut, n), want);
    EXPECT_TRUE(guarded(kOut + n * 4, 64));
    // The adaptor gives the same.
    layer_args a = args_of(OP_API_CLIP, {7, 10000});
    a.src_dtype = QK_DTYPE_FP32;
    // The adaptor's bounds travel in coef. The relu flag stays 0 from args_of, which matches the
    // request above.
    a.coef[0] = -3.0f;
    a.coef[1] = 5.0f;
    // A separate output area, so the request's result cannot be mistaken for the adaptor's.
    a.out = kOut2;
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(get<float>(kOut2, n), want);
    // A non-float type with the switch off issues nothing.
    a.src_dtype = QK_DTYPE_INT8;
    guard(kOut2, 256);
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    allow_atomic_cmodel_assert();
    EXPECT_TRUE(guarded(kOut2, 256));
}

// The record names no type: the operation is on floats, and the code selects the rounding alone.
qk_api_round_fp_t round_record(const std::vector<int> &shape, int code) {
    qk_api_round_fp_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    for (size_t i = 0; i < shape.size(); i++) r.shape[i] = shape[i];
    r.dims = (int32_t)shape.size();
    r.round_code = code;
    return r;
}

// The rounding codes, written out plainly.
float round_ref(float x, int code) {
    // frac is measured from the floor, so it is 0.5 for halves of either sign: -0.5 has floor -1
    // and frac 0.5.
    const float f = std::floor(x), frac = x - f;
    const bool half = frac == 0.5f;
    switch (code) {
    case 1: return std::floor(x + 0.5f);
    case 2: return std::ceil(x - 0.5f);
    // Follows the current floating-point rounding mode, which is half to even unless a program
    // changes it.
    case 3: return std::nearbyint(x);
    // Halves go to the odd neighbour. 2.5 has floor 2, which is even, so 3; 1.5 has floor 1, so 1;
    // -0.5 has floor -1, so -1.
    case 4: return half ? (std::fmod(f, 2.0f) != 0.0f ? f : f + 1.0f) : std::round(x);
    // Halves go toward zero: 2.5 to its floor 2, and -0.5 to one above its floor, 0.
    case 5: return half ? (x > 0 ? f : f + 1.0f) : std::round(x);
    case 6: return std::trunc(x);
    case 7: return x > 0 ? std::ceil(x) : std::floor(x);
    case 8: return std::ceil(x);
    case 9: return std::floor(x);
    // Halves go away from zero. Codes without a case of their own end here, among them 0, 10 and
    // the 12 used in RoundRequests.
    default: return std::round(x);
    }
}

TEST_F(ElementwiseGlobalE2E, RoundRequests) {
    struct round_case {
        int code;
        std::vector<float> x, want;
    };
    // Most of the inputs are halves, since there the modes differ. -2.5 gives -2 under code 1
    // (halves up), -3 under code 2 (halves down) and -3 under code 12, which is no listed code and
    // rounds halves away from zero.
    const round_case cases[] = {
        {4, {0.5f, 1.5f, 2.5f, -0.5f, 2.4f}, {1, 1, 3, -1, 2}},
        {5, {0.5f, 1.5f, 2.5f, -0.5f, 2.4f}, {0, 1, 2, 0, 2}},
        {7, {1.2f, -1.2f}, {2, -2}},
        {1, {-2.5f, 2.5f}, {-2, 3}},
        {2, {-2.5f, 2.5f}, {-3, 2}},
        {12, {-2.5f, 2.5f, 0.4f}, {-3, 3, 0}},
    };
    for (const round_case &c : cases) {
        put(kIn, c.x);
        EXPECT_EQ(request(QK_API_ID_ROUND_FP, round_record({(int)c.x.size()}, c.code)), 0);
        EXPECT_EQ(get<float>(kOut, c.x.size()), c.want) << c.code;  // -0.0 equals 0
    }
    // One step of 1000 and two of 64512 and 35488, every code.
    for (size_t n : {(size_t)1000, (size_t)100000}) {
        // The exact halves in this data make the modes give different results, so a mix-up of two
        // codes would fail.
        const std::vector<float> x = random_floats(n, 40.0f, (uint32_t)n);
        put(kIn, x);
        // The range takes in 0 and 10, which have no case in round_ref and use its default.
        for (int code = 0; code <= 10; code++) {
            guard(kOut, n * 4 + 64);
            EXPECT_EQ(request(QK_API_ID_ROUND_FP, round_record({(int)n}, code)), 0);
            const std::vector<float> y = get<float>(kOut, n);
            for (size_t i = 0; i < n; i++)
                ASSERT_EQ(y[i], round_ref(x[i], code)) << "code " << code << " x " << x[i];
            EXPECT_TRUE(guarded(kOut + n * 4, 64)) << code;
        }
    }
}

// A record four bytes short: the size check of its header, under the switch.
TEST(ElementwiseGlobalDeathTest, ShortRecordsAreRefused) {
    // name_line is text that must stand before the error; where it is empty nothing is asked of
    // the output before it. The source line of each check comes from a macro, so moving the check
    // in its header needs no change here.
    struct short_case {
        uint32_t id;
        uint32_t size;
        const char *name_line, *header, *routine, *record;
        int line;
    };
    const short_case cases[] = {
        {QK_API_ID_RELU, 36, "QK_API_ID_RELU: qk_api_relu\n", "nodechip_relu_parallel",
         "qk_api_relu", "qk_api_relu_t", QK_API_RELU_SIZE_LINE},
        {QK_API_ID_CLIP_FLOAT, 68, "", "nodechip_clip", "qk_api_clip_float",
         "qk_api_clip_float_t", QK_API_CLIP_FLOAT_SIZE_LINE},
        {QK_API_ID_ROUND_FP, 52, "", "nodechip_round_fp", "qk_api_round_fp", "qk_api_round_fp_t",
         QK_API_ROUND_FP_SIZE_LINE},
    };
    // Longer than any size sent, so the request never reads past it. All-zero contents do no harm,
    // as the size is checked before a field counts.
    const std::vector<uint8_t> zeros(128, 0);
    for (const short_case &c : cases)
        EXPECT_EXIT(QK_DEATH({
                        qk_host_open(0, kMem);
                        qk_host_request(0, c.id, zeros.data(), c.size);
                    }),
                    testing::ExitedWithCode(233),
                    qk_test::re_escape(std::string(c.name_line) + "[ERR] firmware_core/include/" +
                                       c.header + ":" + std::to_string(c.line) + ": " +
                                       c.routine + ": Assertion \"size == sizeof(" + c.record +
                                       ")\" failed.\n"))
            << c.routine;
}

TEST(ElementwiseGlobalDeathTest, ClipAndRoundRefusals) {
    const qk_api_clip_float_t clip = clip_record({4}, 0, 1, 0, 0);
    qk_api_clip_float_t clip9 = clip;
    // Changing a copy leaves dims as the only difference from a valid record. The clip is refused
    // with the switch off and the round below with it on, both with status 255.
    clip9.dims = 9;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    forbid_atomic_cmodel_assert();
                    request(QK_API_ID_CLIP_FLOAT, clip9);
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re("firmware_core/include/nodechip_clip",
                                          "qk_api_clip_float", "dims <= 8"));
    const qk_api_round_fp_t round = round_record({4}, 0);
    qk_api_round_fp_t round9 = round;
    round9.dims = 9;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    request(QK_API_ID_ROUND_FP, round9);
                }),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re("firmware_core/include/nodechip_round_fp",
                                          "qk_api_round_fp", "dims <= 8"));
    // The fixture's registration cannot be counted on here, as these tests belong to another suite
    // and may run alone. It has to precede the death check so that the child finds the kernel.
    tpu_register_kernel_func(kKernel, layer_kernel);
    layer_args a = args_of(OP_API_CLIP, {4});
    // With the switch on the adaptor asserts on a type that is not float; ClipRequests shows the
    // same type with it off, where the output stays untouched.
    a.src_dtype = QK_DTYPE_INT8;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_test::kernel_request(kKernel, a);
                }),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re("firmware_core/src/global_layer/api_clip_global",
                                          "api_clip_global", "0"));
}

// ---- cast and the adaptors ------------------------------------------------------------------

TEST_F(ElementwiseGlobalE2E, CastInt8ToFloatIsExact) {
    const size_t n = 100000;
    std::vector<int8_t> v(n);
    // 37 is odd, so any 256 elements in a row take every INT8 value once. The cast wraps: i = 0
    // gives 11, and i = 4 gives 159, which becomes -97.
    for (size_t i = 0; i < n; i++) v[i] = (int8_t)(i * 37 + 11);
    put(kIn, v);
    guard(kOut, n * 4 + 64);
    layer_args a = args_of(OP_CAST, {(int)n});
    // The layer takes data_type_t codes. The QK_DTYPE_ codes belong to the adaptors and must not
    // be mixed in here.
    a.src_dtype = DT_INT8;
    a.dst_dtype = DT_FP32;
    a.round_mode = RM_HALF_AWAY_FROM_ZERO;
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    std::vector<float> want(n);
    for (size_t i = 0; i < n; i++) want[i] = (float)v[i];
    // Every INT8 value has an exact FP32 form, so equality is asked and not closeness.
    EXPECT_EQ(get<float>(kOut, n), want);
    EXPECT_TRUE(guarded(kOut + n * 4, 64));
}

TEST_F(ElementwiseGlobalE2E, CastRounding) {
    const std::vector<float> x = {2.5f, -2.5f, 3.5f, -3.5f, 0.5f, 1.4f, -1.6f, 0.0f};
    put(kIn, x);
    layer_args a = args_of(OP_CAST, {8});
    a.src_dtype = DT_FP32;
    a.dst_dtype = DT_INT8;
    a.round_mode = RM_HALF_AWAY_FROM_ZERO;
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(get<int8_t>(kOut, 8), (std::vector<int8_t>{3, -3, 4, -4, 1, 1, -2, 0}));
    // Through the adaptor: API code 3 is half to even.
    a.op = OP_API_CAST;
    // The same record now goes through the adaptor, so types and rounding must all be set again in
    // API codes.
    a.src_dtype = QK_DTYPE_FP32;
    a.dst_dtype = QK_DTYPE_INT8;
    a.round_mode = QK_RM_HALF_TO_EVEN;
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    // Only some halves change against the layer's result: 2.5 gives 2 instead of 3 and 0.5 gives 0
    // instead of 1, while 3.5 gives 4 either way.
    EXPECT_EQ(get<int8_t>(kOut, 8), (std::vector<int8_t>{2, -2, 4, -4, 0, 1, -2, 0}));
}

TEST_F(ElementwiseGlobalE2E, AdaptorsMatchTheLayers) {
    const std::vector<int> shape = {2, 3, 4, 5, 6};
    const size_t n = 720;
    const std::vector<float> x = random_floats(n, 9.0f, 8);
    put(kIn, x);
    // Relu through the adaptor against the plain formula.
    layer_args a = args_of(OP_API_RELU, shape);
    a.src_dtype = QK_DTYPE_FP32;
    a.limit = 4.0f;
    guard(kOut, n * 4 + 64);
    // The printed step line is the evidence of how the five dims were folded, which the values
    // alone would not show.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // (2, 3, 4, 30): one slice of 720 elements.
    EXPECT_NE(out.find("[DBG] len=720, processed=0, slice=0\n"), std::string::npos) << out;
    std::vector<float> want(n);
    for (size_t i = 0; i < n; i++) want[i] = std::min(std::max(x[i], 0.0f), 4.0f);
    EXPECT_EQ(get<float>(kOut, n), want);
    EXPECT_TRUE(guarded(kOut + n * 4, 64));

    // Activation: the adaptor and the request give the same bytes.
    a = args_of(OP_API_ACTIVE, shape);
    a.src_dtype = QK_DTYPE_FP32;
    a.code = 1;
    a.out = kOut2;
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    // Writes to kOut while the adaptor wrote to kOut2, so the comparison below is between two
    // separate runs. It shows agreement only; the sigmoid's values are checked in
    // SigmoidDoesNotDependOnTheSteps.
    EXPECT_EQ(request(QK_API_ID_ACTIVE, active_record(shape, 1, QK_DTYPE_FP32)), 0);
    EXPECT_EQ(get<uint32_t>(kOut2, n), get<uint32_t>(kOut, n));

    // Cast: the adaptor and the layer.
    a = args_of(OP_API_CAST, shape);
    a.src_dtype = QK_DTYPE_FP32;
    a.dst_dtype = QK_DTYPE_INT16;
    // Rounding down goes toward minus infinity, not zero: -2.3 becomes -3. The inputs stay within
    // 9 of zero, so INT16 never saturates.
    a.round_mode = QK_RM_DOWN;
    a.out = kOut2;
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    // From here the record calls the layer directly, so the API codes are replaced by the layer's
    // own.
    a.op = OP_CAST;
    a.src_dtype = DT_FP32;
    a.dst_dtype = DT_INT16;
    a.round_mode = RM_DOWN;
    a.out = kOut;
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    const std::vector<int16_t> cast = get<int16_t>(kOut, n);
    EXPECT_EQ(get<int16_t>(kOut2, n), cast);
    // Agreement of the two paths would not reveal an error they share, so the values are also
    // checked against std::floor.
    for (size_t i = 0; i < n; i++) ASSERT_EQ(cast[i], (int16_t)std::floor(x[i])) << i;

    // Constant fill: the adaptor and the request.
    a = args_of(OP_API_FILL, shape);
    // The fill takes its type from dst_dtype; src_dtype is not read into its parameters.
    a.dst_dtype = QK_DTYPE_FP32;
    a.value = 0x40490fdbu;
    a.out = kOut2;
    guard(kOut2, n * 4 + 64);
    EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(get<uint32_t>(kOut2, n), std::vector<uint32_t>(n, 0x40490fdbu));
    EXPECT_TRUE(guarded(kOut2 + n * 4, 64));
}

TEST(ElementwiseGlobalDeathTest, AdaptorRefusals) {
    tpu_register_kernel_func(kKernel, layer_kernel);
    layer_args a = args_of(OP_API_RELU, {1, 1, 1, 1, 1, 1, 1, 1});
    // Set after args_of, which filled the eight extents there is room for. The kernel passes the 9
    // on with those eight.
    a.dims = 9;
    struct refusal {
        layer_op op;
        const char *path, *func;
    };
    const refusal cases[] = {
        {OP_API_RELU, "firmware_core/src/global_layer/api_relu_global", "api_relu_global"},
        {OP_API_ACTIVE, "firmware_core/src/global_layer/api_active_global", "api_active_global"},
        {OP_API_CAST, "firmware_core/src/global_layer/api_cast_global", "api_cast_global"},
        {OP_API_FILL, "firmware_core/src/global_layer/api_constant_fill_global",
         "api_constant_fill_global"},
    };
    for (const refusal &c : cases) {
        // One record serves all the adaptors, as the limit on dims must stop each of them before
        // the work starts.
        a.op = c.op;
        EXPECT_EXIT(QK_DEATH({
                        qk_host_open(0, kMem);
                        qk_test::kernel_request(kKernel, a);
                    }),
                    testing::ExitedWithCode(255), qk_test::layer_refusal_re(c.path, c.func, "dims <= 8"));
    }
    // Rounding code 4 names no mode.
    a = args_of(OP_API_CAST, {4});
    a.src_dtype = QK_DTYPE_FP32;
    a.dst_dtype = QK_DTYPE_INT8;
    // A cast knows fewer codes than a round request, where 4 is valid and sends halves to the odd
    // neighbour. Here the conversion of the code asserts, with status 233 under the switch.
    a.round_mode = 4;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_test::kernel_request(kKernel, a);
                }),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re("kernel/include/tpu_utils", "tpu_round_mode_convert", "0"));
}

}  // namespace

}  // namespace host_elementwise_global_end_to_end_test
