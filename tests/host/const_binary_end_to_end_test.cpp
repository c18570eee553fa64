// Tensor-scalar layers end to end: the host runtime posts id-84 (float)
// and id-27 (integer) requests, or a named kernel that calls the float
// layer or the entry adaptor between tpu_initialize and tpu_poll; results
// are compared with plain loops written here and the row layout is read
// from the recorded matrix loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "global_binary_test_util.h"
#include "layer_test_util.h"
#include "nodechip_binary.h"
#include "nodechip_const_binary.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_const_binary_end_to_end_test {

namespace {

using qk_test::float_bits;
using qk_test::guard_bytes;
using qk_test::guarded_bytes;
using qk_test::put_vec;
using qk_test::read_back;
using qk_test::recorded_load;
using qk_test::shift_half_up_sat;
using qk_test::RecordedLoads;

// Feeds a tensor and a scalar to the device, reads the result back and compares it with values
// computed on the host. Record tests post a filled request straight to the runtime, while kernel
// tests send kernel_args to const_kernel, which forwards them to the float layer or the adaptor.
// Both routes share one input address and, except for the in-place test, one output address 8 MiB
// above it. A test therefore writes its input and guard bytes before the request and reads the
// output before the next request overwrites it.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (8u << 20);
constexpr const char *kKernel = "const_binary_e2e";

// ---- the test kernel --------------------------------------------------------------------

enum kernel_op : int32_t { OP_FLOAT_LAYER, OP_ADAPTOR };

// Travels as raw bytes and is copied out again by const_kernel, so it has to stay trivially
// copyable, without vectors or pointers to host data. The float layer takes single fields out of
// param, while the adaptor receives param whole.
struct kernel_args {
    int32_t op;
    int32_t dims;
    int32_t shape[8];
    int32_t in_dtype, out_dtype;  // API codes (the float layer: data_type_t)
    uint64_t in, out;
    constbinary_common_spec_t param;
};

// Copies the record into a local first, so nothing depends on the alignment of the incoming
// pointer. The layer call has to stay between tpu_initialize and tpu_poll, because the poll waits
// for the commands issued before it and the host reads the output once the request returns.
void const_kernel(const void *record) {
    kernel_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    if (a.op == OP_FLOAT_LAYER) {
        // in_dtype is only cast here, not converted, so for this op the host must store a
        // data_type_t such as DT_FP32 rather than an API code.
        nodechip_const_binary_fp(a.in, a.out, a.shape, a.dims, a.param.inversed,
                                 a.param.binary_type, a.param.B_const_val,
                                 a.param.relu_upper_limit, (data_type_t)a.in_dtype,
                                 a.param.if_relu);
    } else {
        // The output spec gets an address and a type only. Its dims and shape stay zero from the
        // initialiser, so the extent comes from the input spec alone.
        tensor_spec_t in = {}, out = {};
        in.addr = a.in;
        in.dtype = a.in_dtype;
        in.dims = a.dims;
        // The length is taken from the destination, so a.shape must hold at least as many bytes as
        // the spec's shape array.
        memcpy(in.shape, a.shape, sizeof(in.shape));
        out.addr = a.out;
        out.dtype = a.out_dtype;
        api_constbinary_global(&in, &out, &a.param);
    }
    tpu_poll();
}

// ---- records and references ---------------------------------------------------------------

qk_api_const_binary_float_t float_record(const std::vector<int> &shape, int type, float C,
                                         int inversed) {
    // Zeroing first means that extents past dims, and the fields this helper does not name, reach
    // the layer as 0.
    qk_api_const_binary_float_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    // Copies as many extents as the caller gives, so the list must fit the record's shape array.
    // The refusal test for nine dimensions therefore changes dims afterwards instead of passing
    // nine extents.
    for (size_t i = 0; i < shape.size(); i++) r.shape[i] = shape[i];
    r.dims = (int32_t)shape.size();
    r.binary_type = type;
    r.dtype = QK_DTYPE_FP32;
    r.C = C;
    r.inversed = inversed;
    return r;
}

qk_api_const_binary_fix8b_t int_record(int T, int type, int C, int scale, int rshift,
                                       int32_t a_dtype, int32_t r_dtype) {
    // Describes T elements as 1 x 1 x 1 x T, with the constant in the same type as the input. The
    // references below expect (A * scale op C), shifted right by rshift with rounding and then
    // saturated to the result type. inversed stays 0 unless the caller sets it.
    qk_api_const_binary_fix8b_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.shape[0] = 1;
    r.shape[1] = 1;
    r.shape[2] = 1;
    r.shape[3] = T;
    r.scale = scale;
    r.rshift = rshift;
    r.C = C;
    r.A_dtype = a_dtype;
    r.C_dtype = a_dtype;
    r.R_dtype = r_dtype;
    r.binary_type = type;
    return r;
}

template <typename Rec>
int32_t request(uint32_t id, const Rec &rec) {
    // Posts exactly the size of the record type to device 0. Tests that need a shorter payload
    // call qk_host_request themselves.
    return qk_host_request(0, id, &rec, sizeof(rec));
}


// Gives each test a freshly opened device 0, closed again afterwards. The death tests use a plain
// suite instead, since their child process opens the device itself.
class ConstBinaryE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, const_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Turns the assertion switch back on before closing, so that a test which turned it off
        // would not change how the next one fails.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// ---- float layer, id 84 -----------------------------------------------------------------

TEST_F(ConstBinaryE2E, FloatRowsSpreadOverTheLanes) {
    struct row_load {
        std::vector<int> local;  // (n, c, 1, w) of the local side
        int rows, cols;
    };
    struct row_case {
        std::vector<int> shape;
        std::vector<row_load> loads;
    };
    // Local shapes multiply out to the row length: 50 channels of 2 hold the 100 elements. The
    // second tensor has 2 x 8 x 4096 = 65536 elements, one more than the 65535 columns of its
    // first load, so a second load carries a single element. 64 channels of 1024 give room for
    // 65536, enough for the first.
    const row_case cases[] = {
        {{100}, {{{1, 50, 1, 2}, 1, 100}}},
        {{2, 8, 4096}, {{{1, 64, 1, 1024}, 1, 65535}, {{1, 1, 1, 1024}, 1, 1}}},
    };
    for (const row_case &c : cases) {
        const size_t T = qk_test::element_count(c.shape);
        const std::vector<float> a = qk_test::uniform_floats(T, -100.0f, 100.0f, 1);
        put_vec(kIn, a);
        // The 64 bytes right behind the output are filled with a known pattern, so a store that
        // runs past element T is noticed below.
        guard_bytes(kOut + T * 4, 64);
        // Has to exist before the request so that it sees the loads. Declaring it inside the loop
        // keeps the loads of one case out of the next.
        RecordedLoads rec;
        ASSERT_EQ(request(QK_API_ID_CONST_BINARY_FLOAT, float_record(c.shape, BINARY_MUL, 2.5f, 0)),
                  0);
        const std::vector<recorded_load> loads = rec.loads(GDMA_MATRIX);
        // A fatal check, because the loop below indexes the expected list with the recorded count.
        ASSERT_EQ(loads.size(), c.loads.size()) << T;
        for (size_t i = 0; i < loads.size(); i++) {
            EXPECT_EQ(loads[i].shape(), c.loads[i].local) << T << " load " << i;
            EXPECT_EQ(loads[i].rows, c.loads[i].rows) << T << " load " << i;
            EXPECT_EQ(loads[i].cols, c.loads[i].cols) << T << " load " << i;
        }
        const std::vector<float> got = read_back<float>(kOut, T);
        for (size_t i = 0; i < T; i++) {
            // volatile forces the product to be rounded to a stored float, so extra precision in
            // the host's arithmetic cannot disturb the comparison of bits.
            volatile float want = a[i] * 2.5f;
            ASSERT_EQ(float_bits(got[i]), float_bits(want)) << i;
        }
        EXPECT_TRUE(guarded_bytes(kOut + T * 4, 64)) << T;
    }
}

TEST_F(ConstBinaryE2E, FloatOperationsAndOrder) {
    std::vector<float> a = qk_test::uniform_floats(3000, -8.0f, 8.0f, 2);
    // One element equals the constant exactly, so the comparisons meet their edge: GE must give 1
    // and NE must give 0 there.
    a[5] = 1.5f;
    put_vec(kIn, a);
    struct op_case {
        int type, inversed;
        float (*ref)(float a, float c);
    };
    const float C = 1.5f;
    // inversed puts the constant on the left. With C = 1.5 and x = 2, subtraction gives -0.5 when
    // inversed and 0.5 when not. The lambdas capture nothing, which lets them convert to the plain
    // function pointer in op_case.
    const op_case cases[] = {
        {BINARY_SUB, 1, [](float x, float c) { return c - x; }},
        {BINARY_SUB, 0, [](float x, float c) { return x - c; }},
        {BINARY_DIV, 1, [](float x, float c) { return c / x; }},
        {BINARY_DIV, 0, [](float x, float c) { return x / c; }},
        {BINARY_ADD, 0, [](float x, float c) { return x + c; }},
        {BINARY_MAX, 0, [](float x, float c) { return std::max(x, c); }},
        {BINARY_MIN, 0, [](float x, float c) { return std::min(x, c); }},
        {BINARY_GE, 0, [](float x, float c) { return x >= c ? 1.0f : 0.0f; }},
        {BINARY_NE, 0, [](float x, float c) { return x != c ? 1.0f : 0.0f; }},
    };
    for (const op_case &c : cases) {
        ASSERT_EQ(request(QK_API_ID_CONST_BINARY_FLOAT,
                          float_record({3, 1000}, c.type, C, c.inversed)),
                  0);
        const std::vector<float> got = read_back<float>(kOut, 3000);
        for (size_t i = 0; i < 3000; i++) {
            const float want = c.ref(a[i], C);
            // Division is allowed a relative error of one millionth, about 2e-6 for a result of 2.
            // The other operations must match bit for bit, which also tells -0.0 from 0.0.
            if (c.type == BINARY_DIV)
                ASSERT_NEAR(got[i], want, std::fabs(want) * 1e-6f) << c.inversed << " at " << i;
            else
                ASSERT_EQ(float_bits(got[i]), float_bits(want))
                    << c.type << " " << c.inversed << " at " << i;
        }
    }
}

TEST_F(ConstBinaryE2E, ShortPayloadReadsZeros) {
    // Addresses only: dims 0, FP32, addition of 0.0 to one element.
    put_vec(kIn, std::vector<float>{-2.75f});
    guard_bytes(kOut, 64);
    // The record asks for a multiplication by 3, but only its first 16 bytes are sent. If the rest
    // were read, the result would be -8.25 instead of the unchanged -2.75.
    const qk_api_const_binary_float_t r = float_record({}, BINARY_MUL, 3.0f, 0);
    ASSERT_EQ(qk_host_request(0, QK_API_ID_CONST_BINARY_FLOAT, &r, 16), 0);
    EXPECT_EQ(read_back<float>(kOut, 1)[0], -2.75f);
    EXPECT_TRUE(guarded_bytes(kOut + 4, 60));
}

TEST_F(ConstBinaryE2E, EmptyExtentIssuesNothing) {
    guard_bytes(kOut, 256);
    RecordedLoads rec;
    // A zero in the middle of the shape makes the element count 0. The request still succeeds, and
    // neither a load nor a store may follow.
    ASSERT_EQ(request(QK_API_ID_CONST_BINARY_FLOAT, float_record({4, 0, 5}, BINARY_ADD, 1, 0)), 0);
    EXPECT_TRUE(rec.loads(GDMA_MATRIX).empty());
    EXPECT_TRUE(guarded_bytes(kOut, 256));
}

TEST_F(ConstBinaryE2E, PoolingScalesInPlace) {
    const std::vector<float> a = qk_test::uniform_floats(2 * 300, 0.0f, 90.0f, 3);
    put_vec(kIn, a);
    kernel_args k = {};
    k.op = OP_FLOAT_LAYER;
    k.dims = 4;
    k.shape[0] = 2, k.shape[1] = 300, k.shape[2] = 1, k.shape[3] = 1;
    k.in_dtype = DT_FP32;
    // Input and output share one address, so the layer must have loaded a piece before it stores
    // the result over it.
    k.in = k.out = kIn;
    k.param.binary_type = BINARY_MUL;
    k.param.B_const_val = (float)(1.0 / 9.0);
    // relu_upper_limit stays 0 while the expected results reach almost 10, so a limit of 0 has to
    // mean no limit. The inputs are not negative, which leaves the clamp at zero without effect.
    k.param.if_relu = 1;
    ASSERT_EQ(qk_test::kernel_request(kKernel, k), 0);
    const std::vector<float> got = read_back<float>(kIn, a.size());
    for (size_t i = 0; i < a.size(); i++) {
        volatile float want = a[i] * (float)(1.0 / 9.0);
        ASSERT_EQ(float_bits(got[i]), float_bits(want)) << i;
    }
}

// ---- integer layer, id 27 ---------------------------------------------------------------

TEST_F(ConstBinaryE2E, IntegerSlicesOfRows) {
    struct slice_case {
        int T;
        std::vector<std::pair<int, int>> rows_cols;
    };
    // A row has 32768 columns. 65536 elements are two rows, loaded one at a time; 3 x 32768 + 1696
    // elements go as two rows, then one row, then the tail of 1696.
    const slice_case cases[] = {
        {65536, {{1, 32768}, {1, 32768}}},
        {3 * 32768 + 1696, {{2, 32768}, {1, 32768}, {1, 1696}}},
    };
    for (const slice_case &c : cases) {
        std::vector<int8_t> a(c.T);
        // The multiplier is odd, so the cast to int8_t runs through all 256 values before it
        // repeats, negative ones and both limits included.
        for (int i = 0; i < c.T; i++) a[i] = (int8_t)(i * 37 + 11);
        put_vec(kIn, a);
        RecordedLoads rec;
        ASSERT_EQ(request(QK_API_ID_CONST_BINARY_FIX8B,
                          int_record(c.T, BINARY_ADD, 10, 3, 2, QK_DTYPE_INT8, QK_DTYPE_INT8)),
                  0);
        const std::vector<recorded_load> loads = rec.loads(GDMA_MATRIX);
        ASSERT_EQ(loads.size(), c.rows_cols.size()) << c.T;
        for (size_t i = 0; i < loads.size(); i++) {
            EXPECT_EQ(loads[i].rows, c.rows_cols[i].first) << c.T << " load " << i;
            EXPECT_EQ(loads[i].cols, c.rows_cols[i].second) << c.T << " load " << i;
            // 64 channels of 512 make up the 32768 columns, and the short tail keeps the same
            // width. Destinations alternate between two buffers, so load 1 goes to 5 x 0x4000 =
            // 0x14000 and load 2 returns to 0.
            EXPECT_EQ(loads[i].w, 512) << c.T << " load " << i;
            // Input ping at bank 0, pong at the region width of 5 banks.
            EXPECT_EQ(loads[i].dst & 0xffffff, (i % 2) * 5 * 0x4000u) << c.T << " load " << i;
        }
        const std::vector<int8_t> got = read_back<int8_t>(kOut, c.T);
        for (int i = 0; i < c.T; i++) {
            // Computed in 64 bits so that only the final step rounds and saturates. The first
            // element is 11: 11 * 3 + 10 = 43, and 43 / 4 = 10.75 rounds to 11.
            const int64_t want = shift_half_up_sat((int64_t)a[i] * 3 + 10, 2, -128, 127);
            ASSERT_EQ(got[i], want) << c.T << " at " << i;
        }
    }
}

TEST_F(ConstBinaryE2E, IntegerArithmetic) {
    std::vector<int8_t> a(5000);
    for (int i = 0; i < 5000; i++) a[i] = (int8_t)(i * 53 + 7);
    put_vec(kIn, a);
    // INT8 times -7, shift 1, into INT16.
    ASSERT_EQ(request(QK_API_ID_CONST_BINARY_FIX8B,
                      int_record(5000, BINARY_MUL, -7, 1, 1, QK_DTYPE_INT8, QK_DTYPE_INT16)),
              0);
    // The wider result type matters here: -128 * -7 = 896, halved to 448, which INT8 could not
    // hold.
    std::vector<int16_t> got16 = read_back<int16_t>(kOut, 5000);
    for (int i = 0; i < 5000; i++)
        ASSERT_EQ(got16[i], shift_half_up_sat((int64_t)a[i] * -7, 1, -32768, 32767)) << i;
    // Inversed: 20 - A, saturated to INT8.
    qk_api_const_binary_fix8b_t r =
        int_record(5000, BINARY_SUB, 20, 1, 0, QK_DTYPE_INT8, QK_DTYPE_INT8);
    // The order is visible in the saturation: for A = -128 the result 148 is cut to 127, while A =
    // 127 gives -107 and fits.
    r.inversed = 1;
    ASSERT_EQ(request(QK_API_ID_CONST_BINARY_FIX8B, r), 0);
    const std::vector<int8_t> got8 = read_back<int8_t>(kOut, 5000);
    for (int i = 0; i < 5000; i++)
        ASSERT_EQ(got8[i], shift_half_up_sat(20 - (int64_t)a[i], 0, -128, 127)) << i;
}

// ---- the adaptor --------------------------------------------------------------------------

kernel_args adaptor_args(int T, int32_t in_dtype, int32_t out_dtype) {
    // Fills what the adaptor cases have in common. The operation, the constant and its type are
    // left to the test. scale_A is 1 because the zero from the initialiser would not leave an
    // integer input unchanged.
    kernel_args k = {};
    k.op = OP_ADAPTOR;
    k.dims = 1;
    k.shape[0] = T;
    k.in_dtype = in_dtype;
    k.out_dtype = out_dtype;
    k.in = kIn;
    k.out = kOut;
    k.param.scale_A = 1;
    return k;
}

TEST_F(ConstBinaryE2E, AdaptorPicksTheLayerByInputType) {
    // FP16 input to the float layer: small integers times 2, exact in binary16.
    const std::vector<uint16_t> half = {0x3c00, 0x4000, 0x4200, 0xbc00, 0x0000, 0x4400};
    // Doubling a nonzero value here raises its exponent by one, which adds 0x0400 to the bits:
    // 0x4200 becomes 0x4600. Zero stays zero, so the patterns can be compared without any
    // rounding.
    const std::vector<uint16_t> twice = {0x4000, 0x4400, 0x4600, 0xc000, 0x0000, 0x4800};
    put_vec(kIn, half);
    kernel_args k = adaptor_args(6, QK_DTYPE_FP16, QK_DTYPE_FP16);
    k.param.binary_type = BINARY_MUL;
    k.param.B_const_val = 2.0f;
    k.param.B_dtype = 99;  // not read for a float input
    ASSERT_EQ(qk_test::kernel_request(kKernel, k), 0);
    EXPECT_EQ(read_back<uint16_t>(kOut, 6), twice);

    // INT8 input to the integer layer, INT16 out; C -3.7 truncates to -3.
    const std::vector<int8_t> a = {-128, -5, 0, 3, 127, 100};
    put_vec(kIn, a);
    k = adaptor_args(6, QK_DTYPE_INT8, QK_DTYPE_INT16);
    k.param.binary_type = BINARY_ADD;
    // With -3 as the constant, -128 becomes -131, which only fits because the output is INT16.
    // Rounding to -4 instead would give -132.
    k.param.B_const_val = -3.7f;
    k.param.B_dtype = QK_DTYPE_INT8;
    ASSERT_EQ(qk_test::kernel_request(kKernel, k), 0);
    EXPECT_EQ(read_back<int16_t>(kOut, 6), (std::vector<int16_t>{-131, -8, -3, 0, 124, 97}));

    // A UINT32 constant of 4000000000 keeps its value.
    const std::vector<uint32_t> w = {0, 7, 4000000001u, 3999999999u};
    put_vec(kIn, w);
    k = adaptor_args(4, QK_DTYPE_UINT32, QK_DTYPE_UINT32);
    k.param.binary_type = BINARY_MAX;
    // The value is exact as a float but lies above 2^31 - 1, so a detour through a signed 32-bit
    // integer would lose it. The inputs one above and one below it also show that the maximum is
    // taken on integers, since floats of this size are 256 apart.
    k.param.B_const_val = 4000000000.0f;
    k.param.B_dtype = QK_DTYPE_UINT32;
    ASSERT_EQ(qk_test::kernel_request(kKernel, k), 0);
    EXPECT_EQ(read_back<uint32_t>(kOut, 4),
              (std::vector<uint32_t>{4000000000u, 4000000000u, 4000000001u, 4000000000u}));
}

// ---- refusals -----------------------------------------------------------------------------

template <typename Rec>
void post_in_child(uint32_t id, const Rec &r, uint32_t size = sizeof(Rec)) {
    // Runs inside the child process of a death test, where the request is expected to end the
    // process. That is why the return values are ignored and the device is not closed. size can be
    // set below the record size to provoke a size check.
    qk_host_open(0, kMem);
    qk_host_request(0, id, &r, size);
}

TEST(ConstBinaryDeathTest, Refusals) {
    // The layers' own assertions end the process with code 233, the limit on dims with 255. This
    // first case asks for a comparison with the constant on the left, which the float layer
    // refuses.
    EXPECT_EXIT(QK_DEATH(post_in_child(QK_API_ID_CONST_BINARY_FLOAT,
                                       float_record({16}, BINARY_GT, 1.0f, 1))),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re("firmware_core/src/local_layer/nodechip_const_binary_local",
                                          "nodechip_const_binary_fp_local", "inversed == 0"));
    qk_api_const_binary_float_t nine = float_record({16}, BINARY_ADD, 1.0f, 0);
    nine.dims = 9;
    EXPECT_EXIT(QK_DEATH(post_in_child(QK_API_ID_CONST_BINARY_FLOAT, nine)),
                testing::ExitedWithCode(255),
                qk_test::layer_refusal_re("firmware_core/src/main_control/api_route",
                                          "api_read_dims", "dims <= 8"));
    EXPECT_EXIT(QK_DEATH(post_in_child(QK_API_ID_CONST_BINARY_FLOAT,
                                       float_record({16}, BINARY_SQUARED_DIFF, 1.0f, 0))),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re("firmware_core/src/local_layer/nodechip_const_binary_local",
                                          "nodechip_const_binary_fp_local",
                                          "0 && \"not supported binary type\""));
    // Id 27 compares its size.
    const qk_api_const_binary_fix8b_t r =
        int_record(16, BINARY_ADD, 1, 1, 0, QK_DTYPE_INT8, QK_DTYPE_INT8);
    // 60 bytes are refused before the layer runs, unlike the float request, which accepts a short
    // payload and takes the missing fields as zero.
    EXPECT_EXIT(QK_DEATH(post_in_child(QK_API_ID_CONST_BINARY_FIX8B, r, 60)),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re("firmware_core/include/nodechip_binary",
                                          "qk_api_const_binary_fix8b",
                                          "size == sizeof(qk_api_const_binary_fix8b_t)"));
    qk_api_const_binary_fix8b_t bad = r;
    // A result type code of 11 has no conversion, so the failure is reported from the shared type
    // helper and not from the layer.
    bad.R_dtype = 11;
    EXPECT_EXIT(QK_DEATH(post_in_child(QK_API_ID_CONST_BINARY_FIX8B, bad)),
                testing::ExitedWithCode(233),
                qk_test::layer_request_re("kernel/include/tpu_utils", "tpu_type_convert", "0"));
}

}  // namespace

}  // namespace host_const_binary_end_to_end_test
