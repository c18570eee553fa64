// Int8 table softmax, end to end: the request of id 22 and a named kernel
// that runs the dynamic entry, checked against a plain FP32 emulation of
// the index, lookup, sum, reciprocal and rounding written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "fullnet_test_util.h"
#include "layer_test_util.h"
#include "nodechip_softmax_tflite_fix8b.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_softmax_tflite_fix8b_end_to_end_test {

namespace {

constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The table takes 256 floats, 1 KiB, at the start of memory. The input has 4 MiB up to kOut and
// the output 5 MiB up to kOut2; the largest case, 2 x 300000 bytes, fits each of them with its
// guard.
constexpr uint64_t kTable = G, kIn = G + (1u << 20), kOut = G + (5u << 20),
                   kOut2 = G + (10u << 20);
constexpr const char *kKernel = "softmax_fix8b_e2e";
constexpr uint8_t kGuard = 0xee;

// Arguments of the named kernel as one flat block. The table address is not among them: the kernel
// takes it from kTable, so a test that wants another table overwrites that region.
struct fix8b_args {
    int32_t dims;
    int32_t shape[8];
    int32_t in_dtype, out_dtype;  // qk_data_type_t
    softmax_tflite_fix8b_param_t param;
    uint64_t in, out;
};

// The layer takes two inputs, the data first and the table second. The table spec carries only an
// address and a type, its dims and shape stay zero, and the type of the output is set here because
// the layer can produce either 8-bit type.
void fix8b_kernel(const void *record) {
    fix8b_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in[2] = {}, out = {};
    in[0].addr = a.in;
    in[0].dtype = a.in_dtype;
    in[0].dims = a.dims;
    memcpy(in[0].shape, a.shape, sizeof(in[0].shape));
    in[1].addr = kTable;
    in[1].dtype = QK_DTYPE_FP32;
    out.addr = a.out;
    out.dtype = a.out_dtype;
    tpu_initialize();
    api_softmax_tflite_fix8b_global(in, &out, &a.param);
    tpu_poll();
}

// One description of a layer, read by args_of for the device and by emulate for the expected
// values, so the two sides cannot drift apart in scale, zero point or types.
struct layer_case {
    int n, c, h, w;
    int32_t in_dtype, out_dtype;
    float scale;
    int zero_point;
};

fix8b_args args_of(const layer_case &k) {
    fix8b_args a = {};
    a.dims = 4;
    a.shape[0] = k.n;
    a.shape[1] = k.c;
    a.shape[2] = k.h;
    a.shape[3] = k.w;
    a.in_dtype = k.in_dtype;
    a.out_dtype = k.out_dtype;
    a.param.output_scale = k.scale;
    a.param.output_zero_point = k.zero_point;
    a.in = kIn;
    a.out = kOut;
    return a;
}

using qk_test::put;

// Entry i is exp(-i / 24), indexed by the distance from the largest input value: entry 0 is 1,
// entry 24 about 0.37 and entry 255 about 2e-5. All entries are positive, so the sum that gets
// inverted is never zero.
std::vector<float> make_table() {
    std::vector<float> t(256);
    for (int i = 0; i < 256; i++) t[i] = std::exp(-(float)i / 24.0f);
    return t;
}

// The steps in plain FP32.
std::vector<int> emulate(const std::vector<uint8_t> &x, const std::vector<float> &table,
                         const layer_case &k) {
    const size_t hw = (size_t)k.h * k.w;
    std::vector<int> out(x.size());
    // The largest value of the input type maps to entry 0 and the smallest to entry 255. For INT8,
    // 127 gives 127 - 127 = 0 and -128 gives 127 + 128 = 255; for UINT8, 255 gives 0 and 0 gives
    // 255.
    const int top = k.in_dtype == QK_DTYPE_INT8 ? 127 : 255;
    auto value = [&](uint8_t b) { return k.in_dtype == QK_DTYPE_INT8 ? (int)(int8_t)b : (int)b; };
    for (size_t i = 0; i < (size_t)k.n; i++)
        for (size_t p = 0; p < hw; p++) {
            auto at = [&](size_t j) { return (i * k.c + j) * hw + p; };
            // The sum is kept in FP32 and added in channel order. Rounding depends on the order of
            // the additions, so the comparison with the device allows a difference of one unit.
            float sum = 0.0f;
            for (size_t j = 0; j < (size_t)k.c; j++) sum += table[(top - value(x[at(j)])) & 255];
            const float s = 1.0f / (sum * k.scale);
            for (size_t j = 0; j < (size_t)k.c; j++) {
                const float v = table[(top - value(x[at(j)])) & 255] * s;
                // INT8 rounds half away from zero, then adds the zero point and clamps: a share of
                // 0.25 at scale 1/256 is 64, and with zero point -128 it becomes -64. UINT8 adds
                // 0.5 and truncates, which rounds correctly because the values are not negative,
                // and does not use the zero point.
                if (k.out_dtype == QK_DTYPE_INT8)
                    out[at(j)] = std::clamp((int)std::round(v) + k.zero_point, -128, 127);
                else
                    out[at(j)] = std::clamp((int)(v + 0.5f), 0, 255);
            }
        }
    return out;
}

std::vector<int> read_out(uint64_t addr, size_t n, int32_t dtype) {
    const std::vector<uint8_t> b = qk_test::read_back<uint8_t>(addr, n);
    std::vector<int> v(n);
    for (size_t i = 0; i < n; i++) v[i] = dtype == QK_DTYPE_INT8 ? (int)(int8_t)b[i] : (int)b[i];
    return v;
}

class SoftmaxFix8bE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, fix8b_kernel); }
    void SetUp() override {
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        // The table is written anew for each test, after the device is opened. IndexEnds replaces
        // it with its own, and this keeps that change from reaching the other tests.
        put(kTable, make_table());
    }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// Every road against the emulation, within one unit; in place the same bytes.
TEST_F(SoftmaxFix8bE2E, RoadsAgainstTheEmulation) {
    // The parameters also reach the clamps: a share near 1 at scale 1/256 with zero point -128
    // gives 256 - 128 = 128, cut to 127, and at scale 1/300 a UINT8 output is cut from 300 to 255.
    // The extents 2039 and 2040 are neighbours on purpose.
    const layer_case cases[] = {
        {130, 100, 1, 1, QK_DTYPE_INT8, QK_DTYPE_INT8, 1.0f / 256, -128},
        {130, 100, 1, 1, QK_DTYPE_UINT8, QK_DTYPE_UINT8, 1.0f / 300, 0},
        {2, 300000, 1, 1, QK_DTYPE_INT8, QK_DTYPE_UINT8, 1.0f / 256, 0},
        {2, 20, 8, 8, QK_DTYPE_INT8, QK_DTYPE_INT8, 1.0f / 256, 3},
        {70, 30, 5, 4, QK_DTYPE_UINT8, QK_DTYPE_INT8, 1.0f / 200, -20},
        {3, 2039, 2, 1, QK_DTYPE_INT8, QK_DTYPE_UINT8, 1.0f / 256, 0},
        {3, 2040, 2, 1, QK_DTYPE_UINT8, QK_DTYPE_UINT8, 1.0f / 256, 0},
        {100, 2040, 1, 2, QK_DTYPE_INT8, QK_DTYPE_INT8, 1.0f / 256, 5},
        {1, 1000, 16, 16, QK_DTYPE_INT8, QK_DTYPE_INT8, 1.0f / 256, -128},
    };
    const std::vector<float> table = make_table();
    std::mt19937 g(7);
    for (const layer_case &k : cases) {
        const std::string what = std::to_string(k.n) + "x" + std::to_string(k.c) + "x" +
                                 std::to_string(k.h) + "x" + std::to_string(k.w);
        const size_t n = (size_t)k.n * k.c * k.h * k.w;
        std::vector<uint8_t> x(n);
        // The bytes come from the top 60 values of the type, 68..127 or 196..255, so they pick
        // table entries 0 to 59 and their weights stay between about 0.09 and 1. The next line
        // puts an arbitrary byte at each 37th place to reach the rest of the table.
        for (uint8_t &b : x) b = (uint8_t)(g() % 60 + (k.in_dtype == QK_DTYPE_INT8 ? 68 : 196));
        for (size_t i = 0; i < n; i += 37) x[i] = (uint8_t)g();
        put(kIn, x);
        put(kOut, std::vector<uint8_t>(n + 64, kGuard));
        EXPECT_EQ(qk_test::kernel_request(kKernel, args_of(k)), 0) << what;
        const std::vector<int> got = read_out(kOut, n, k.out_dtype), want = emulate(x, table, k);
        size_t bad = 0;
        for (size_t i = 0; i < n && bad < 5; i++)
            if (std::abs(got[i] - want[i]) > 1) {
                ADD_FAILURE() << what << ": element " << i << " got " << got[i] << " want "
                              << want[i];
                bad++;
            }
        EXPECT_EQ(qk_test::read_back<uint8_t>(kOut + n, 64), std::vector<uint8_t>(64, kGuard))
            << what;
        put(kOut2, x);
        fix8b_args a = args_of(k);
        a.in = a.out = kOut2;
        EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
        // The in-place result must equal the first one byte for byte; the tolerance of one unit
        // applies only to the emulation.
        EXPECT_EQ(qk_test::read_back<uint8_t>(kOut2, n), qk_test::read_back<uint8_t>(kOut, n))
            << what;
    }
}

TEST_F(SoftmaxFix8bE2E, IndexEnds) {
    // Only entries 0 and 255 are non-zero: the output shows which one each
    // input value picked.
    std::vector<float> t(256, 0.0f);
    // The first input picks entry 0 and the second entry 255, so the sum is 1 + 3 = 4 and the
    // factor 1 / (4 * 0.01) = 25. The outputs are then 1 * 25 = 25 and 3 * 25 = 75; an index
    // running the other way would swap them.
    t[0] = 1.0f;
    t[255] = 3.0f;
    put(kTable, t);
    for (int32_t dtype : {QK_DTYPE_INT8, QK_DTYPE_UINT8}) {
        const std::vector<uint8_t> x = dtype == QK_DTYPE_INT8 ? std::vector<uint8_t>{127, 0x80}
                                                              : std::vector<uint8_t>{255, 0};
        put(kIn, x);
        const layer_case k = {1, 2, 1, 1, dtype, QK_DTYPE_UINT8, 0.01f, 0};
        EXPECT_EQ(qk_test::kernel_request(kKernel, args_of(k)), 0);
        EXPECT_EQ(read_out(kOut, 2, QK_DTYPE_UINT8), (std::vector<int>{25, 75})) << dtype;
    }
}

TEST_F(SoftmaxFix8bE2E, RequestAndTheFillOfOneChannel) {
    qk_api_softmax_tflite_fix8b_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.table_global_addr = kTable;
    r.n = 3;
    // With one channel the softmax is 1 whatever the input, so kIn is not written. The expected
    // fill is 1 / 0.5 plus the zero point 3, which is 5, over 3 * 4 * 5 = 60 elements.
    r.c = 1;
    r.h = 4;
    r.w = 5;
    r.output_zero_point = 3;
    r.output_scale = 0.5f;
    r.input_dtype = QK_DTYPE_INT8;
    r.output_dtype = QK_DTYPE_INT8;
    put(kOut, std::vector<uint8_t>(128, kGuard));
    EXPECT_EQ(qk_host_request(0, QK_API_ID_SOFTMAX_TFLITE_FIX8B, &r, sizeof(r)), 0);
    EXPECT_EQ(read_out(kOut, 60, QK_DTYPE_INT8), std::vector<int>(60, 5));
    EXPECT_EQ(qk_test::read_back<uint8_t>(kOut + 60, 64), std::vector<uint8_t>(64, kGuard));
    // Saturation of the fill: 1 / 0.001 is far above both ranges.
    r.output_scale = 0.001f;
    EXPECT_EQ(qk_host_request(0, QK_API_ID_SOFTMAX_TFLITE_FIX8B, &r, sizeof(r)), 0);
    EXPECT_EQ(read_out(kOut, 60, QK_DTYPE_INT8), std::vector<int>(60, 127));
    // The zero point is still 3 but plays no part in the expected value: 1 / 0.001 = 1000 already
    // saturates at 255.
    r.output_dtype = QK_DTYPE_UINT8;
    EXPECT_EQ(qk_host_request(0, QK_API_ID_SOFTMAX_TFLITE_FIX8B, &r, sizeof(r)), 0);
    EXPECT_EQ(read_out(kOut, 60, QK_DTYPE_UINT8), std::vector<int>(60, 255));
    // n of 0: the name line and nothing else.
    r.n = 0;
    put(kOut, std::vector<uint8_t>(128, kGuard));
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_SOFTMAX_TFLITE_FIX8B, &r, sizeof(r)), 0);
    // Compares the whole captured text instead of searching in it, so an additional line printed
    // for the empty request would fail the test.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QK_API_ID_SOFTMAX_TFLITE_FIX8B: qk_api_softmax_tflite_fix8b\nexit api_route\n");
    EXPECT_EQ(qk_test::read_back<uint8_t>(kOut, 128), std::vector<uint8_t>(128, kGuard));
}

TEST(SoftmaxFix8bDeathTest, Refusals) {
    qk_api_softmax_tflite_fix8b_t r = {};
    r.n = r.c = r.h = r.w = 2;
    r.output_scale = 1.0f;
    r.input_dtype = QK_DTYPE_INT16;
    r.output_dtype = QK_DTYPE_INT8;
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_SOFTMAX_TFLITE_FIX8B, &r, sizeof(r));
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape(
                    "[ERR] firmware_core/src/global_layer/nodechip_softmax_tflite_fix8b:669: "
                    "nodechip_softmax_tflite_fix8b: Assertion \"input_dtype == DT_INT8 || "
                    "input_dtype == DT_UINT8\" failed.\n"));
    // The record still holds the INT16 input type, yet the message expected is the one about the
    // size, so the size has to be checked before the type. The size of 52 does not match the
    // struct.
    EXPECT_EXIT(QK_DEATH({
                    qk_host_open(0, kMem);
                    qk_host_request(0, QK_API_ID_SOFTMAX_TFLITE_FIX8B, &r, 52);
                }),
                testing::ExitedWithCode(233),
                qk_test::re_escape(
                    "[ERR] firmware_core/include/nodechip_softmax_tflite_fix8b:" +
                    std::to_string(QK_API_SOFTMAX_TFLITE_FIX8B_SIZE_LINE) +
                    ": qk_api_softmax_tflite_fix8b: Assertion \"size == "
                    "sizeof(qk_api_softmax_tflite_fix8b_t)\" failed.\n"));
    // Planes of 2^31 - 1 bytes in two channels: the batch stride passes the
    // DMA field, refused instead of wrapping (and whatever the switch).
    r = {};
    r.n = 1;
    r.c = 2;
    r.h = 2147483647;
    r.w = 1;
    r.output_scale = 1.0f;
    r.input_dtype = r.output_dtype = QK_DTYPE_INT8;
    // c * hw is 2 * 2147483647 = 4294967294. The refusal must come with the assert switch on and
    // off; only the exit code, 233 or 255, and the wording around the condition differ, and the
    // helper is chosen to match.
    for (bool checks : {true, false})
        EXPECT_EXIT(QK_DEATH({
                        qk_host_open(0, kMem);
                        if (!checks) forbid_atomic_cmodel_assert();
                        qk_host_request(0, QK_API_ID_SOFTMAX_TFLITE_FIX8B, &r, sizeof(r));
                    }),
                    testing::ExitedWithCode(checks ? 233 : 255),
                    (checks ? qk_test::layer_request_re : qk_test::layer_refusal_re)(
                        "firmware_core/src/global_layer/nodechip_softmax_tflite_fix8b",
                        "nodechip_softmax_tflite_fix8b", "c * hw <= (2147483647)"));
}

}  // namespace

}  // namespace host_softmax_tflite_fix8b_end_to_end_test
