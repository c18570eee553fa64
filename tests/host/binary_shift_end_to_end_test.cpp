// Integer binary op with shift end to end: the host runtime posts id-62
// requests, or a named kernel that calls the entry adaptor between
// tpu_initialize and tpu_poll; results are compared with plain loops
// written here (sum, difference or product, shifted right rounding half
// up, saturated) and the folded shapes are read from the recorded loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "global_binary_test_util.h"
#include "layer_test_util.h"
#include "nodechip_binary_shift.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_binary_shift_end_to_end_test {

namespace {

using qk_test::guard_bytes;
using qk_test::guarded_bytes;
using qk_test::put_vec;
using qk_test::read_back;
using qk_test::recorded_load;
using qk_test::shift_half_up_sat;
using qk_test::RecordedLoads;

// Posts integer add, subtract and multiply requests and checks each stored element against a loop
// over the same inputs. One path sends the plain request record; the other sends a record to a
// registered kernel that calls the adaptor, which takes tensor specs instead. Recorded loads show
// how the layer folds shapes, slices A and loads a broadcast B. Expected values come from a 64-bit
// result that is shifted, rounded and saturated at the end. Death tests open the host themselves,
// since they run outside the fixture.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kA = G, kB = G + (16u << 20), kR = G + (32u << 20);
constexpr const char *kKernel = "binary_shift_e2e";
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_binary_shift";

// ---- the test kernel: the adaptor ---------------------------------------------------------

struct adaptor_args {
    // in[0] is A and in[1] is B; in[1] stays zero while B is a constant.
    tensor_spec_t in[2];
    tensor_spec_t out;
    binaryshift_common_spec_t param;
};

// The adaptor issues its work between initialization and the poll, so the poll has to come last:
// the host reads the result as soon as the request returns.
void adaptor_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    api_binary_shift_global(a.in, &a.out, &a.param);
    tpu_poll();
}

// ---- records and references ---------------------------------------------------------------

qk_api_binary_shift_t record(const std::vector<int> &as, const std::vector<int> &bs, int type,
                             int shift, int32_t dtype) {
    // The rank is taken from as, so bs must have as many axes, with 1 where it is broadcast.
    // Fields not set here stay zero: no constant operand and no inversion.
    qk_api_binary_shift_t r = {};
    r.A_global_addr = kA;
    r.B_global_addr = kB;
    r.R_global_addr = kR;
    for (size_t i = 0; i < as.size(); i++) r.A_shape[i] = as[i];
    for (size_t i = 0; i < bs.size(); i++) r.B_shape[i] = bs[i];
    r.dims = (int32_t)as.size();
    r.binary_type = type;
    r.rshift = shift;
    r.A_dtype = r.B_dtype = r.R_dtype = dtype;
    return r;
}

int32_t request(const qk_api_binary_shift_t &r) {
    return qk_host_request(0, QK_API_ID_BINARY_SHIFT, &r, sizeof(r));
}


// Gives a fixed pattern that wraps into the INT8 range: with mul 37 and add -60, index 3 gives 51
// and index 6 gives 162, stored as -94.
std::vector<int8_t> int8_values(size_t n, int mul, int add) {
    std::vector<int8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (int8_t)((int)i * mul + add);
    return v;
}

// Row-major index of the clamped coordinate of out index o in shape s
// (both of the same rank; s broadcast where it is 1).
size_t broadcast_index(size_t o, const std::vector<int> &os, const std::vector<int> &s) {
    size_t idx = 0, stride = 1, rest = o;
    std::vector<size_t> coord(os.size());
    // Testing before decrementing lets the unsigned counter reach axis 0 without wrapping. The
    // last axis varies fastest: index 100 in (2, 3, 5, 1, 7) is the coordinate (0, 2, 4, 0, 2).
    for (size_t d = os.size(); d-- > 0;) {
        coord[d] = rest % (size_t)os[d];
        rest /= (size_t)os[d];
    }
    for (size_t d = os.size(); d-- > 0;) {
        // An axis of length 1 adds nothing and leaves the stride as it is. The coordinate (0, 2,
        // 4, 0, 2) is element 4 * 7 + 2 = 30 of (2, 1, 5, 1, 7) and element 2 * 7 + 2 = 16 of (2,
        // 3, 1, 1, 7).
        idx += (s[d] == 1 ? 0 : coord[d]) * stride;
        stride *= (size_t)s[d];
    }
    return idx;
}

class BinaryShiftE2E : public ::testing::Test {
protected:
    // The kernel is registered once, before any test of the suite posts it by name.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, adaptor_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // A test may have turned the assert switch off, so it is turned on again here, even after
        // a failed assertion has ended the test early.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

TEST_F(BinaryShiftE2E, BroadcastFromBothOperandsKeepsTheirAxesApart) {
    // A is broadcast along axis 1 and B along axis 2, so these two cannot be merged into one axis.
    // Axis 3 has length 1 in both and can be dropped.
    const std::vector<int> as = {2, 1, 5, 1, 7}, bs = {2, 3, 1, 1, 7}, os = {2, 3, 5, 1, 7};
    const std::vector<int8_t> a = int8_values(70, 37, -60), b = int8_values(42, 53, 11);
    put_vec(kA, a);
    put_vec(kB, b);
    guard_bytes(kR + 210, 64);
    // The recorder must exist before the request, or the loads would go unseen.
    RecordedLoads rec;
    ASSERT_EQ(request(record(as, bs, 0, 2, QK_DTYPE_INT8)), 0);
    const std::vector<recorded_load> la = rec.loads_from(kA), lb = rec.loads_from(kB);
    ASSERT_FALSE(la.empty());
    ASSERT_FALSE(lb.empty());
    // Five axes come down to four: the shared axis of length 1 is gone, and the two broadcast axes
    // are still separate.
    EXPECT_EQ(la[0].shape(), (std::vector<int>{2, 1, 5, 7}));
    EXPECT_EQ(lb[0].shape(), (std::vector<int>{2, 3, 1, 7}));
    const std::vector<int8_t> got = read_back<int8_t>(kR, 210);
    for (size_t o = 0; o < 210; o++) {
        const int64_t sum = a[broadcast_index(o, os, as)] + b[broadcast_index(o, os, bs)];
        ASSERT_EQ(got[o], shift_half_up_sat(sum, 2, -128, 127)) << o;
    }
    EXPECT_TRUE(guarded_bytes(kR + 210, 64));
}

TEST_F(BinaryShiftE2E, ConstantAndInversedSubtraction) {
    const std::vector<int> shape = {3, 40, 50};
    const size_t T = 6000;
    const std::vector<int8_t> a = int8_values(T, 29, 5), b = int8_values(T, 71, -3);
    put_vec(kA, a);
    put_vec(kB, b);
    struct op_case {
        const char *name;
        int type, is_const, inversed, shift;
        // Takes A and the second operand in 64 bits, so that even -128 * -128 = 16384 is exact
        // before the shift and the saturation.
        int64_t (*ref)(int64_t a, int64_t b);
    };
    const op_case cases[] = {
        {"a + constant", 0, 1, 0, 1, [](int64_t x, int64_t c) { return x + c; }},
        {"constant - a", 1, 1, 1, 0, [](int64_t x, int64_t c) { return c - x; }},
        {"b - a", 1, 0, 1, 1, [](int64_t x, int64_t y) { return y - x; }},
        {"a - b", 1, 0, 0, 0, [](int64_t x, int64_t y) { return x - y; }},
        {"a x b", 2, 0, 0, 6, [](int64_t x, int64_t y) { return x * y; }},
    };
    for (const op_case &c : cases) {
        qk_api_binary_shift_t r = record(shape, shape, c.type, c.shift, QK_DTYPE_INT8);
        r.B_is_const = c.is_const;
        // The constant is set in every case. When is_const is 0 it must have no effect, and B is
        // read from memory.
        r.B_const_val = -23;
        r.inversed = c.inversed;
        if (c.is_const) r.B_global_addr = kB + 1;  // never read
        RecordedLoads rec;
        ASSERT_EQ(request(r), 0) << c.name;
        if (c.is_const) {
            EXPECT_TRUE(rec.loads_from(kB).empty()) << c.name;
        }
        const std::vector<int8_t> got = read_back<int8_t>(kR, T);
        for (size_t i = 0; i < T; i++) {
            // The second operand is the constant or the element of B; the order of a subtraction
            // is settled inside ref.
            const int64_t y = c.is_const ? -23 : b[i];
            ASSERT_EQ(got[i], shift_half_up_sat(c.ref(a[i], y), c.shift, -128, 127))
                << c.name << " at " << i;
        }
    }
}

TEST_F(BinaryShiftE2E, LargeTensorSlicedAndBroadcastLoadedOnce) {
    // (16, 64, 64, 64) plus a per-channel B: A is sliced, B is loaded once.
    const std::vector<int> as = {16, 64, 64, 64}, bs = {1, 64, 1, 1};
    const size_t T = 16u * 64 * 64 * 64;
    const std::vector<int8_t> a = int8_values(T, 13, 1), b = int8_values(64, 7, -30);
    put_vec(kA, a);
    put_vec(kB, b);
    RecordedLoads rec;
    ASSERT_EQ(request(record(as, bs, 0, 1, QK_DTYPE_INT8)), 0);
    // B fits beside the slices of A, so one load has to serve the whole request, while A needs
    // several.
    EXPECT_EQ(rec.loads_from(kB).size(), 1u);
    EXPECT_GT(rec.loads_from(kA).size(), 1u);
    const std::vector<int8_t> got = read_back<int8_t>(kR, T);
    // A plane has 64 * 64 = 4096 elements, so i / 4096 counts planes and the remainder by 64 gives
    // the channel: element 266240 is in plane 65, channel 1.
    for (size_t i = 0; i < T; i++)
        ASSERT_EQ(got[i], shift_half_up_sat(a[i] + b[(i / 4096) % 64], 1, -128, 127)) << i;
}

TEST_F(BinaryShiftE2E, AdaptorTypesOfAConstantAndAlignedShapes) {
    const std::vector<int8_t> a = int8_values(60, 17, 3);
    put_vec(kA, a);
    // The fields not set below stay zero, so the expected values carry no shift and no inversion.
    adaptor_args k = {};
    k.in[0].addr = kA;
    k.in[0].dtype = QK_DTYPE_INT8;
    k.in[0].dims = 2;
    k.in[0].shape[0] = 6;
    k.in[0].shape[1] = 10;
    k.out.addr = kR;
    k.out.dtype = QK_DTYPE_INT8;
    k.param.binary_type = 0;
    k.param.b_is_const = 1;
    k.param.b_const_val = -5;
    k.param.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
    k.param.is_saturate = 1;
    // INT8 R: the constant is a signed 32-bit value.
    ASSERT_EQ(qk_test::kernel_request(kKernel, k), 0);
    std::vector<int8_t> got = read_back<int8_t>(kR, 60);
    // The constant is negative, so a lower bound is enough: the largest possible result is 127 - 5
    // = 122.
    for (size_t i = 0; i < 60; i++) ASSERT_EQ(got[i], std::max(a[i] - 5, -128)) << i;
    // UINT8 R: the constant is taken as unsigned, so -5 converts to 0 and A
    // comes through unchanged (a signed constant would give max(a - 5, 0)).
    std::vector<uint8_t> u(60);
    // The values reach 177. From index 43 on they are above 127, so reading A as signed would
    // show.
    for (size_t i = 0; i < 60; i++) u[i] = (uint8_t)(i * 3);
    put_vec(kA, u);
    k.in[0].dtype = QK_DTYPE_UINT8;
    k.out.dtype = QK_DTYPE_UINT8;
    ASSERT_EQ(qk_test::kernel_request(kKernel, k), 0);
    EXPECT_EQ(read_back<uint8_t>(kR, 60), u);
    // A tensor B of one axis aligned at A's last axis.
    put_vec(kA, a);
    const std::vector<int8_t> b = int8_values(10, 9, -40);
    put_vec(kB, b);
    k.in[0].dtype = QK_DTYPE_INT8;
    k.out.dtype = QK_DTYPE_INT8;
    k.in[1].addr = kB;
    k.in[1].dtype = QK_DTYPE_INT8;
    k.in[1].dims = 1;
    k.in[1].shape[0] = 10;
    // The constant -5 is still in the record and must be ignored now that B is a tensor.
    k.param.b_is_const = 0;
    ASSERT_EQ(qk_test::kernel_request(kKernel, k), 0);
    got = read_back<int8_t>(kR, 60);
    for (size_t i = 0; i < 60; i++)
        ASSERT_EQ(got[i], std::min(std::max(a[i] + b[i % 10], -128), 127)) << i;
}

// Runs in the child process of a death test and opens the host there. True leaves the assert
// switch as it is, false turns it off for that child.
void post_in_child(const qk_api_binary_shift_t &r, bool assert_switch) {
    qk_host_open(0, kMem);
    if (!assert_switch) forbid_atomic_cmodel_assert();
    request(r);
}

TEST(BinaryShiftDeathTest, NineAxes) {
    qk_api_binary_shift_t r = record({1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, 0, 0,
                                     QK_DTYPE_INT8);
    // The count is raised after eight entries have been filled in, so the rank alone is out of
    // range.
    r.dims = 9;
    EXPECT_EXIT(QK_DEATH(post_in_child(r, true)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(kPath, "process_shape", "shape_dim <= 8"));
    EXPECT_EXIT(QK_DEATH(post_in_child(r, false)), testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kPath, "process_shape", "shape_dim <= 8"));
    // Axis 1 is 3 in A and 4 in B. They differ and neither is 1, so no broadcast rule applies.
    qk_api_binary_shift_t bad = record({2, 3, 1, 1, 5}, {2, 4, 1, 1, 5}, 0, 0, QK_DTYPE_INT8);
    EXPECT_EXIT(QK_DEATH(post_in_child(bad, true)), testing::ExitedWithCode(233),
                qk_test::layer_request_re(kPath, "process_shape",
                                          "A_shape[i] == 1 || B_shape[i] == 1"));
}

}  // namespace

namespace {

// Sizes past the int64 range saturate instead of overflowing; the planes then
// lie outside the memory, which the model refuses whatever the switch.
TEST(BinaryShiftDeathTest, VastShapes) {
    const std::string outside = qk_test::outside_memory_re();
    // This shape holds about 2.9e20 elements, while a signed 64-bit count ends near 9.2e18.
    const std::vector<int> rows = {2147483647, 64, 46340, 46340};
    // This one multiplies to 2^53 elements, or 2^55 bytes of INT32, again far beyond the 64 MiB
    // opened here.
    const std::vector<int> lanes = {1 << 30, 128, 1, 65536};
    for (const std::vector<int> &s : {rows, lanes}) {
        const qk_api_binary_shift_t r = record(s, s, 0, 0, QK_DTYPE_INT32);
        // The exit code and the message are the same for both settings of the switch, since the
        // refusal concerns the memory range and not an argument check.
        EXPECT_EXIT(QK_DEATH(post_in_child(r, true)), testing::ExitedWithCode(255), outside);
        EXPECT_EXIT(QK_DEATH(post_in_child(r, false)), testing::ExitedWithCode(255), outside);
    }
}

}  // namespace

}  // namespace host_binary_shift_end_to_end_test
