// Shift (id 56), sorted-operand arithmetic (id 4) and arithmetic shift
// (id 51) end to end: the host
// runtime posts the record through the ring, the firmware routes it, the
// engine threads execute, and the host compares the result with plain loops
// written here. Also the record and argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_arithmetic.h"
#include "nodechip_arithmetic_shift.h"
#include "nodechip_shift.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"

namespace host_shift_arithmetic_end_to_end_test {

namespace {

// The regions below start at offsets 0, 8 MiB and 16 MiB, so an input or an output may take at
// most 8 MiB before it runs into the next region. B has the remaining 24 MiB.
constexpr uint64_t kMem = 40ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (8ull << 20), kB = G + (16ull << 20);
// All four bytes are equal, so a byte-wise read can look for 0xee at any offset, whatever the
// element size of the output.
constexpr uint32_t kGuard = 0xeeeeeeeeu;
constexpr const char *kShiftPath = "firmware_core/src/global_layer/nodechip_shift";

using qk_test::read_back;
using qk_test::write_global;

class ShiftArithmeticE2E : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no request is posted to a device
    // that did not open.
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Some tests call forbid_atomic_cmodel_assert() in this process and do not undo it
        // themselves. Turning the switch back on here keeps that from reaching the next test,
        // whose refusals may depend on it.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// ---- shift ------------------------------------------------------------------------------

qk_api_shift_t shift_record(const std::vector<int> &shape, int axis, int mode, int count,
                            int32_t dtype = QK_DTYPE_INT32) {
    qk_api_shift_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    // At most eight extents are copied, while dims takes the full length of the vector. Entries
    // past the shape stay 0 from the initialiser.
    for (size_t i = 0; i < shape.size() && i < 8; i++) r.shape[i] = shape[i];
    r.dims = (int32_t)shape.size();
    r.axis = axis;
    r.mode = mode;
    r.count = count;
    r.dtype = dtype;
    return r;
}

// The size is a parameter so that the refusal tests can announce a length other than that of the
// record. The overloads of post further down pick the request id from the record type.
int32_t post(const qk_api_shift_t &r, uint32_t size = sizeof(qk_api_shift_t)) {
    return qk_host_request(0, QK_API_ID_SHIFT, &r, size);
}

// The reference along one axis of the folded shape: for each output index
// j of the axis, the input index it takes (-1: zero).
int source_index(int j, int o, int mode, int k) {
    // Modes 0 and 1 drop what leaves the axis and fill with zero. A count past the extent clears
    // the whole axis: o = 5 and k = 7 give k = 5, and for j from 0 to 4 neither j + 5 < 5 nor j >=
    // 5 holds.
    if (mode == 0 || mode == 1) {
        if (k > o) k = o;
        if (mode == 0) return j + k < o ? j + k : -1;
        return j >= k ? j - k : -1;
    }
    // Rotations depend only on the count modulo the extent. The extent must not be 0, which holds
    // because shift_reference calls this only from inside a loop over that axis.
    k %= o;
    if (mode == 2) return (j + k) % o;
    // Adding o keeps the dividend from going negative, since the C++ remainder takes the sign of
    // the dividend. With j = 0, k = 2, o = 5 the result is 3; without the addition it would be -2,
    // which shift_reference would take as the mark for zero. Every mode other than 0, 1 and 2 ends
    // here.
    return (j - k + o) % o;
}

// Walks the output in row-major order and pulls each element from its source, so every output
// element is set exactly once. The product of the four folded extents must equal in.size(), or the
// flat indices leave the vectors.
std::vector<int32_t> shift_reference(const std::vector<int32_t> &in, const int fold[4], int axis,
                                     int mode, int k) {
    std::vector<int32_t> out(in.size());
    int idx[4];
    for (idx[0] = 0; idx[0] < fold[0]; idx[0]++)
        for (idx[1] = 0; idx[1] < fold[1]; idx[1]++)
            for (idx[2] = 0; idx[2] < fold[2]; idx[2]++)
                for (idx[3] = 0; idx[3] < fold[3]; idx[3]++) {
                    int src[4] = {idx[0], idx[1], idx[2], idx[3]};
                    // Only the coordinate on the shifted axis changes. With fold (2, 3, 4, 15),
                    // axis 1, mode 0 and k = 1, output (1, 0, 2, 3) takes input (1, 1, 2, 3): flat
                    // index 213 reads from 273.
                    src[axis] = source_index(idx[axis], fold[axis], mode, k);
                    const size_t o =
                        ((size_t)(idx[0] * fold[1] + idx[1]) * fold[2] + idx[2]) * fold[3] +
                        idx[3];
                    // A negative source has to be caught before the flat input index is formed
                    // from it.
                    if (src[axis] < 0) {
                        out[o] = 0;
                        continue;
                    }
                    const size_t i =
                        ((size_t)(src[0] * fold[1] + src[1]) * fold[2] + src[2]) * fold[3] +
                        src[3];
                    out[o] = in[i];
                }
    return out;
}

TEST_F(ShiftArithmeticE2E, ShiftModesOnExtentFive) {
    const std::vector<int32_t> in = {100, 101, 102, 103, 104};
    struct shift_case {
        int mode, count;
        std::vector<int32_t> want;
    };
    // Count 7 on extent 5 separates the two families: modes 0 and 1 give all zeros, while the
    // rotations act as if by 7 % 5 = 2. Mode 3 with count 5 is a full turn and changes nothing.
    // Mode 9 is expected to behave like mode 3.
    const shift_case cases[] = {
        {0, 2, {102, 103, 104, 0, 0}},    {1, 2, {0, 0, 100, 101, 102}},
        {2, 2, {102, 103, 104, 100, 101}}, {3, 2, {103, 104, 100, 101, 102}},
        {0, 7, {0, 0, 0, 0, 0}},           {1, 7, {0, 0, 0, 0, 0}},
        {2, 7, {102, 103, 104, 100, 101}}, {0, 0, {100, 101, 102, 103, 104}},
        {3, 5, {100, 101, 102, 103, 104}}, {9, 7, {103, 104, 100, 101, 102}},
    };
    write_global(kIn, in);
    for (const shift_case &c : cases) {
        // The guard is laid down again for each case, so a request that writes nothing cannot pass
        // on the result of the case before. The three words behind the five results must keep it.
        write_global(kOut, std::vector<uint32_t>(8, kGuard));
        testing::internal::CaptureStdout();
        ASSERT_EQ(post(shift_record({5}, 0, c.mode, c.count)), 0);
        // The whole captured text is compared, so any extra line printed while the request runs
        // fails the case.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "QK_API_ID_SHIFT: qk_api_shift\nexit api_route\n");
        const std::vector<int32_t> got = read_back<int32_t>(kOut, 8);
        for (size_t i = 0; i < 5; i++) EXPECT_EQ(got[i], c.want[i]) << c.mode << " " << c.count;
        for (size_t i = 5; i < 8; i++) EXPECT_EQ((uint32_t)got[i], kGuard);
    }
}

TEST_F(ShiftArithmeticE2E, ShiftEveryAxisOfAFiveAxisShape) {
    // Axis 3 of (2, 3, 4, 5, 3) runs along 5 x 3 = 15 elements.
    const std::vector<int> shape = {2, 3, 4, 5, 3};
    // The same shape with its last two axes merged, which is the form the reference works on. Both
    // describe 360 elements.
    const int fold[4] = {2, 3, 4, 15};
    const size_t n = qk_test::element_count(shape);
    std::vector<int32_t> in(n);
    // The values are distinct and none is 0, so neither a wrong source element nor a zero fill can
    // pass for the right value.
    for (size_t i = 0; i < n; i++) in[i] = (int32_t)(i * 7 + 1);
    write_global(kIn, in);
    for (int axis = 0; axis < 4; axis++)
        for (int mode = 0; mode < 4; mode++)
            for (int count : {1, 4, 16}) {
                // Count 4 equals the extent of axis 2 and exceeds those of axes 0 and 1. Count 16
                // exceeds all four, the merged 15 included, where a rotation by 16 comes down to
                // one by 1.
                write_global(kOut, std::vector<uint32_t>(n + 4, kGuard));
                ASSERT_EQ(post(shift_record(shape, axis, mode, count)), 0);
                const std::vector<int32_t> want = shift_reference(in, fold, axis, mode, count);
                const std::vector<int32_t> got = read_back<int32_t>(kOut, n + 4);
                for (size_t i = 0; i < n; i++)
                    ASSERT_EQ(got[i], want[i]) << axis << " " << mode << " " << count << " " << i;
                for (size_t i = n; i < n + 4; i++) ASSERT_EQ((uint32_t)got[i], kGuard);
            }
}

TEST_F(ShiftArithmeticE2E, ShiftByteElementsAndEmptyShape) {
    std::vector<uint8_t> in = {1, 2, 3, 4, 5, 6};
    write_global(kIn, in);
    write_global(kOut, std::vector<uint32_t>(4, kGuard));
    // (2, 3) int8, rotate axis 1 towards the end by 1.
    ASSERT_EQ(post(shift_record({2, 3}, 1, 3, 1, QK_DTYPE_INT8)), 0);
    // Six bytes are results: row (1, 2, 3) turns into (3, 1, 2) and row (4, 5, 6) into (6, 4, 5).
    // The last two bytes show that the write stopped at a byte count that is not a multiple of
    // four.
    const std::vector<uint8_t> got = read_back<uint8_t>(kOut, 8);
    EXPECT_EQ(got, (std::vector<uint8_t>{3, 1, 2, 6, 4, 5, 0xee, 0xee}));
    // An extent of 0 issues nothing, whatever the mode.
    write_global(kOut, std::vector<uint32_t>(4, kGuard));
    // The rotation runs along the empty axis itself, where reducing the count modulo the extent
    // would divide by 0. The request must still answer 0.
    ASSERT_EQ(post(shift_record({2, 0, 3}, 1, 2, 3)), 0);
    EXPECT_EQ(read_back<uint32_t>(kOut, 4), std::vector<uint32_t>(4, kGuard));
}

TEST_F(ShiftArithmeticE2E, ShiftRefusals) {
    // EXPECT_EXIT runs the statement in a child process, so the device opened by the fixture
    // survives each refusal. Axis 4 is one past the last of the four folded axes.
    EXPECT_EXIT(QK_DEATH(post(shift_record({5}, 4, 0, 1))), ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kShiftPath, "nodechip_shift", "axis >= 0 && axis < 4"));
    EXPECT_EXIT(QK_DEATH(post(shift_record({5}, 0, 0, -1))), ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kShiftPath, "nodechip_shift", "count >= 0"));
    qk_api_shift_t r = shift_record({5}, 0, 0, 1);
    // Only dims is raised, so the check on the number of axes is the one that must stop the
    // request.
    r.dims = 9;
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(255), "dims <= 8");
    EXPECT_EXIT(QK_DEATH(post(shift_record({5}, 0, 0, 1), 64)), ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_shift", "qk_api_shift",
                                    std::to_string(QK_API_SHIFT_SIZE_LINE),
                                    "size == sizeof(qk_api_shift_t)")
                    .substr(1));
    // A transfer that leaves global memory is refused by the DMA model.
    r = shift_record({64}, 0, 2, 3);
    // The 64 int32 elements need 256 bytes, but only 16 remain before the end of global memory.
    r.output_global_addr = G + kMem - 16;
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(255), "ASSERT");
}

// ---- arithmetic -------------------------------------------------------------------------

qk_api_arithmetic_t arith_record(int operation, int n, int c, int h, int w) {
    qk_api_arithmetic_t r = {};
    r.A_global_addr = kIn;
    r.B_global_addr = kB;
    r.R_global_addr = kOut;
    r.operation = operation;
    r.n = n;
    r.c = c;
    r.h = h;
    r.w = w;
    return r;
}

int32_t post(const qk_api_arithmetic_t &r, uint32_t size = sizeof(qk_api_arithmetic_t)) {
    return qk_host_request(0, QK_API_ID_ARITHMETIC, &r, size);
}

TEST_F(ShiftArithmeticE2E, ArithmeticOnSortedA) {
    write_global(kIn, std::vector<float>{3, 1, 2});
    write_global(kB, std::vector<float>{10, 20, 30});
    struct op_case {
        int operation;
        std::vector<float> want;
    };
    // A is sorted in descending order, (3, 1, 2) to (3, 2, 1), and B keeps its order. Operation 0
    // gives 3 + 10, 2 + 20, 1 + 30; operation 1 subtracts B from sorted A; operations 2 and 7 both
    // expect the product.
    const op_case cases[] = {{0, {13, 22, 31}}, {1, {-7, -18, -29}}, {2, {30, 40, 30}},
                             {7, {30, 40, 30}}};
    for (const op_case &c : cases) {
        testing::internal::CaptureStdout();
        ASSERT_EQ(post(arith_record(c.operation, 1, 1, 1, 3)), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "QK_API_ID_ARITHMETIC: qk_api_arithmetic\nexit api_route\n");
        EXPECT_EQ(read_back<float>(kOut, 3), c.want) << c.operation;
    }
}

TEST_F(ShiftArithmeticE2E, ArithmeticAcrossChannelsMatchesPlainSort) {
    const int n = 2, c = 70, h = 3, w = 5;
    const size_t len = (size_t)n * c * h * w;
    std::vector<float> a(len), b(len);
    for (size_t i = 0; i < len; i++) {
        // The values are multiples of 0.25 between -100 and 153, which float holds exactly, so the
        // differences can be compared for equality. The pattern repeats after 1013 elements and
        // the tensor has 2100, so duplicates occur; equal values make their order among themselves
        // invisible.
        a[i] = (float)((i * 7919) % 1013) * 0.25f - 100.0f;
        b[i] = (float)(i % 17) - 8.0f;
    }
    write_global(kIn, a);
    write_global(kB, b);
    ASSERT_EQ(post(arith_record(1, n, c, h, w)), 0);
    std::vector<float> sorted = a;
    // The sort runs over the whole flat tensor, across n and c, not within each channel. B is then
    // subtracted by flat index.
    for (size_t i = 1; i < len; i++)  // insertion sort, descending
        for (size_t j = i; j > 0 && sorted[j - 1] < sorted[j]; j--) std::swap(sorted[j - 1], sorted[j]);
    const std::vector<float> got = read_back<float>(kOut, len);
    for (size_t i = 0; i < len; i++) ASSERT_EQ(got[i], sorted[i] - b[i]) << i;
}

TEST_F(ShiftArithmeticE2E, ArithmeticRefusals) {
    EXPECT_EXIT(QK_DEATH(post(arith_record(0, 1, 1, 1, 3), 40)), ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_arithmetic",
                                    "qk_api_arithmetic",
                                    std::to_string(QK_API_ARITHMETIC_SIZE_LINE),
                                    "size == sizeof(qk_api_arithmetic_t)")
                    .substr(1));
    // With w = 0 the element count is 0, and while the switch is on the check on K stops the
    // request first.
    EXPECT_EXIT(QK_DEATH(post(arith_record(0, 1, 1, 1, 0))), ::testing::ExitedWithCode(233),
                "Assertion \"K > 0 && K <= len\" failed");
    // With the switch off the same record gets past the check on K and ends at the one on len,
    // with exit code 255 instead of 233. The switch is changed inside the child, so the records
    // that follow in this process still meet the assertion.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post(arith_record(0, 1, 1, 1, 0));
                }),
                ::testing::ExitedWithCode(255), "len > 0");
    // Too large, and negative extents whose zero-sized tensor would hide an
    // element count past the int range.
    for (const qk_api_arithmetic_t &r :
         {arith_record(0, 1, 64, 512, 64), arith_record(0, -1, -1, 1 << 20, 1 << 20),
          arith_record(0, -3, 1, 1, 3), arith_record(0, 1 << 30, 1 << 30, 1 << 30, 1 << 30)})
        EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(233),
                    qk_test::request_re("firmware_core/src/global_layer/nodechip_arithmetic",
                                        "nodechip_arithmetic", "19",
                                        "tensor_sz * 3 <= tpu_local_mem_size_per_npu()")
                        .substr(1));
}

// With the switch off a tensor that does not fit issues nothing.
TEST_F(ShiftArithmeticE2E, ArithmeticThatDoesNotFitIssuesNothingWithSwitchOff) {
    write_global(kOut, std::vector<uint32_t>(8, kGuard));
    // This is a record that ArithmeticRefusals expects to exit with 233: 64 x 512 x 64 is 2097152
    // elements. Here it must answer 0 and leave the output untouched. TearDown turns the switch
    // back on.
    forbid_atomic_cmodel_assert();
    ASSERT_EQ(post(arith_record(0, 1, 64, 512, 64)), 0);
    EXPECT_EQ(read_back<uint32_t>(kOut, 8), std::vector<uint32_t>(8, kGuard));
}

// ---- arithmetic shift -------------------------------------------------------------------

qk_api_arithmetic_shift_t ashift_record(const std::vector<int> &shape, int mode, int shift,
                                        int32_t a_dtype, int32_t r_dtype) {
    qk_api_arithmetic_shift_t r = {};
    r.A_global_addr = kIn;
    r.B_global_addr = kB;
    r.R_global_addr = kOut;
    for (size_t i = 0; i < shape.size() && i < 8; i++) r.shape[i] = shape[i];
    r.dims = (int32_t)shape.size();
    r.mode = mode;
    r.shift = shift;
    r.A_dtype = a_dtype;
    r.B_dtype = QK_DTYPE_INT8;
    r.R_dtype = r_dtype;
    // The rounding mode has to match shift_half_away, which computes the expected values.
    r.round_mode = QK_RM_HALF_AWAY_FROM_ZERO;
    return r;
}

int32_t post(const qk_api_arithmetic_shift_t &r,
             uint32_t size = sizeof(qk_api_arithmetic_shift_t)) {
    return qk_host_request(0, QK_API_ID_ARITHMETIC_SHIFT, &r, size);
}

// x shifted left by s (s >= 0) or right by -s, halves away from zero.
int64_t shift_half_away(int64_t x, int s) {
    // A multiplication is used because shifting a negative value left is undefined before C++20.
    if (s >= 0) return x * ((int64_t)1 << s);
    const int64_t m = x < 0 ? -x : x;
    // Half a unit is added to the magnitude and the sign is put back afterwards, so halves move
    // away from zero on both sides. For x = -5 and s = -1, (5 + 1) >> 1 = 3 gives -3; adding the
    // half to -5 itself would give -2.
    const int64_t q = (m + ((int64_t)1 << (-s - 1))) >> -s;
    return x < 0 ? -q : q;
}

int64_t saturate(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Int8 A of shape (n, c, h, w); the shift per channel in mode 1, else the
// constant; an INT8 or INT16 R.
void check_arithmetic_shift(const std::vector<int> &shape, int mode, int shift, int32_t r_dtype,
                            uint32_t seed) {
    // The shape needs at least two axes, with neither of the first two extents 0, because both are
    // divisors below. per_c is the number of elements one channel has within one n: 4900 / 2 / 70
    // = 35 for (2, 70, 5, 7).
    const size_t len = qk_test::element_count(shape);
    const int c = shape[1];
    const size_t per_c = len / (size_t)shape[0] / (size_t)c;
    std::vector<int8_t> a(len);
    const std::vector<uint8_t> bytes = qk_test::random_elements(len, 1, seed);
    memcpy(a.data(), bytes.data(), len);
    std::vector<int8_t> shifts(c);
    // The shifts cycle through -3 to 2, so neighbouring channels differ and both directions and
    // the shift by 0 occur once there are six channels.
    for (int i = 0; i < c; i++) shifts[i] = (int8_t)(i % 6 - 3);
    write_global(kIn, a);
    // The tensor is written in the constant modes too. Its values differ between channels, so
    // reading it there instead of the constant would show in the result.
    write_global(kB, shifts);
    const size_t es = r_dtype == QK_DTYPE_INT8 ? 1 : 2;
    // The division loses at most 3 bytes, so at least 13 guard bytes lie behind the result, enough
    // for the 8 that are read back.
    write_global(kOut, std::vector<uint32_t>((len * es + 16) / 4, kGuard));
    ASSERT_EQ(post(ashift_record(shape, mode, shift, QK_DTYPE_INT8, r_dtype)), 0);
    const std::vector<uint8_t> got = read_back<uint8_t>(kOut, len * es + 8);
    for (size_t i = 0; i < len; i++) {
        // The remainder starts the channels again for each n: in (2, 70, 5, 7), element 2485 gives
        // 2485 / 35 = 71, which is channel 1 and a shift of -2. For the constant, 0x1fe keeps
        // 0xfe, which is -2 as int8.
        const int sh = mode == 1 ? shifts[(i / per_c) % (size_t)c] : (int8_t)(shift & 0xff);
        const int64_t v = shift_half_away(a[i], sh);
        int64_t g;
        if (es == 1) {
            g = (int8_t)got[i];
            // INT8 results do reach the clamp: 100 shifted left by 2 is 400 and must come back as
            // 127. With the shifts used here INT16 results stay within 512 in magnitude, so that
            // branch tests the widening rather than the clamp.
            ASSERT_EQ(g, saturate(v, -128, 127)) << mode << " at " << i;
        } else {
            int16_t h;
            // The result is a byte buffer, so the 16-bit value is copied out rather than read
            // through a cast pointer.
            memcpy(&h, &got[2 * i], 2);
            ASSERT_EQ((int64_t)h, saturate(v, -32768, 32767)) << mode << " at " << i;
        }
    }
    for (size_t i = len * es; i < got.size(); i++) ASSERT_EQ(got[i], 0xee) << i;
}

TEST_F(ShiftArithmeticE2E, ArithmeticShiftByTensorAndByConstant) {
    // Mode 1 reads one shift per channel; mode 0 and mode 2 take the constant,
    // whose low 8 bits (here -2) count.
    check_arithmetic_shift({2, 70, 5, 7}, 1, 0, QK_DTYPE_INT16, 1);
    check_arithmetic_shift({2, 70, 5, 7}, 0, 0x1fe, QK_DTYPE_INT8, 2);
    check_arithmetic_shift({2, 70, 5, 7}, 2, 1, QK_DTYPE_INT16, 3);
    // A five-axis shape folds its last two axes.
    check_arithmetic_shift({2, 3, 4, 5, 6}, 1, 0, QK_DTYPE_INT8, 4);
}

TEST_F(ShiftArithmeticE2E, ArithmeticShiftSlicesNAndH) {
    // Several n fit but not all: slices of n.
    check_arithmetic_shift({5, 2, 100, 128}, 1, 0, QK_DTYPE_INT8, 5);
    // One n does not fit: the h slice shrinks row by row.
    check_arithmetic_shift({2, 2, 401, 129}, 0, -1, QK_DTYPE_INT8, 6);
}

TEST_F(ShiftArithmeticE2E, ArithmeticShiftRefusals) {
    // A record that breaks no rule. The next cases copy it and change one field each, so that a
    // refusal can be put down to that field.
    const qk_api_arithmetic_shift_t ok =
        ashift_record({1, 2, 3, 4}, 1, 0, QK_DTYPE_INT8, QK_DTYPE_INT8);
    EXPECT_EXIT(QK_DEATH(post(ok, 80)), ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_arithmetic_shift",
                                    "qk_api_arithmetic_shift", "30",
                                    "size == sizeof(qk_api_arithmetic_shift_t)")
                    .substr(1));
    qk_api_arithmetic_shift_t r = ok;
    r.round_mode = 4;
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_round_mode_convert", "56",
                                    "0")
                    .substr(1));
    r = ok;
    r.dims = 9;
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(255), "dims <= 8");
    r = ok;
    r.R_dtype = 11;
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(233), "tpu_type_convert");
    // Slice sizes past the 64-bit range saturate: no row of h fits.
    r = ashift_record({1 << 22, 1, 1 << 20, 1 << 18}, 0, 1, QK_DTYPE_INT32, QK_DTYPE_INT32);
    // One row holds 262144 INT32 elements, which is 1 MiB, so the search for h_slice comes down to
    // 0 and the assertion fires.
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/global_layer/nodechip_arithmetic_shift",
                                    "nodechip_arithmetic_shift", "89",
                                    "h_slice > 0 && h_slice <= p_shape.h")
                    .substr(1));
    // A negative extent is refused whatever the switch.
    r = ashift_record({2, -70, 5, 7}, 0, 1, QK_DTYPE_INT8, QK_DTYPE_INT8);
    // The comma expression puts the switch and the request into the same child, leaving the switch
    // on in this process for the checks that follow.
    EXPECT_EXIT(QK_DEATH((forbid_atomic_cmodel_assert(), post(r))), ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re("firmware_core/src/global_layer/nodechip_arithmetic_shift",
                                          "nodechip_arithmetic_shift",
                                          "n >= 0 && c >= 0 && h >= 0 && w >= 0"));
    // Rows up to the int range, none of which fits: found by halving, not
    // row by row.
    r = ashift_record({1, 1, INT32_MAX, 1 << 18}, 0, 1, QK_DTYPE_INT32, QK_DTYPE_INT32);
    // INT32_MAX rows take about 31 halvings to reach 0, against some two thousand million single
    // steps.
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/global_layer/nodechip_arithmetic_shift",
                                    "nodechip_arithmetic_shift", "89",
                                    "h_slice > 0 && h_slice <= p_shape.h")
                    .substr(1));
    // An empty tensor leaves no slice to step through.
    r = ashift_record({0, 2, 3, 4}, 0, 1, QK_DTYPE_INT8, QK_DTYPE_INT8);
    // With n = 0 no n_slice can be both above 0 and at most n.
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/global_layer/nodechip_arithmetic_shift",
                                    "nodechip_arithmetic_shift", "88",
                                    "n_slice > 0 && n_slice <= p_shape.n")
                    .substr(1));
    write_global(kOut, std::vector<uint32_t>(4, kGuard));
    // This has to stay behind the cases above: it turns the switch off in the test process itself,
    // and the refusals with exit code 233 need it on. The same empty record must now answer 0 and
    // write nothing.
    forbid_atomic_cmodel_assert();
    ASSERT_EQ(post(r), 0);
    EXPECT_EQ(read_back<uint32_t>(kOut, 4), std::vector<uint32_t>(4, kGuard));
}

}  // namespace

namespace {

// The runner's demo posts id 56 and checks the bytes it expects.
TEST(ShiftRunnerDemo, DemoChecksTheShiftRequest) {
    // The start value differs from the expected 0, so a status that is never filled in fails the
    // test.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    // Each line is searched for on its own, so the demo may print other lines around these. The
    // rotated values agree with mode 3 and count 2 in ShiftModesOnExtentFive: the last two
    // elements move to the front.
    for (const char *line :
         {"demo: shift (56) answers 0: ok\n",
          "demo: shift: (10, 11, 12, 13, 14) rotated by 2 towards the end gives (13, 14, 10, 11, "
          "12), the bytes behind untouched: ok\n",
          "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace

}  // namespace host_shift_arithmetic_end_to_end_test
