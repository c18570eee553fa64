// Where end to end: the host runtime posts id 53 through the ring (or a
// named kernel that calls the entry adaptor), the firmware routes it, the
// nonzero and coordinate passes run on the engine threads, and the host
// reads the tuples and the count back and compares them with plain loops
// written here. Also the checks of the record, the dimension count and the
// order.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_where.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_where_end_to_end_test {

namespace {

// Drives the nonzero search through one device and one fixed memory map that the tests and the
// test kernel share. The fixture opens the device and lays guard words over the output and count;
// a test then writes its input, builds a record, posts it, and compares the output with tuples
// from the plain loops. Guards must be down before the post, since the comparison also demands
// that the words behind the last tuple still hold them. The kernel route hands its two results
// back through atomics instead of the count word. Refusals run inside death tests, so the exit
// happens in a child process.
constexpr uint64_t kMem = 48ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Leaves 12 MiB for the input, 20 for the output, 14 for the index buffer and the last 2 of the 48
// for the count. The largest test needs about 8 MiB of input and 12 MiB of tuples, so check these
// gaps before enlarging a shape.
constexpr uint64_t kIn = G, kOut = G + (12ull << 20), kBuf = G + (32ull << 20),
                   kCount = G + (46ull << 20);
constexpr uint64_t kNoCount = ~0ull;
// Far above any coordinate, flat index or count expected here, so a word that still holds it was
// not written.
constexpr uint32_t kGuard = 0xeeeeeeeeu;
constexpr const char *kKernel = "where_e2e";
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_where";

using qk_test::read_back;
using qk_test::write_global;
// The length is in 32-bit words, not bytes.
void guard(uint64_t addr, size_t words) {
    write_global(addr, std::vector<uint32_t>(words, kGuard));
}

// Extents are copied unchecked, negative ones included, and dims keeps the full size of the vector
// even past the eight slots, so bad values reach the checks under test. Unused extents stay 0.
qk_api_where_t record(const std::vector<int> &shape, int32_t dtype, uint64_t count = kCount) {
    qk_api_where_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.count_global_addr = count;
    r.buffer_global_addr = kBuf;
    for (size_t i = 0; i < shape.size() && i < 8; i++) r.shape[i] = shape[i];
    r.dims = (int32_t)shape.size();
    r.order = 0;
    r.dtype = dtype;
    return r;
}

// The size is separate from the record so that a test can announce a wrong length for a valid
// record.
int32_t post(const qk_api_where_t &r, uint32_t size = sizeof(qk_api_where_t)) {
    return qk_host_request(0, QK_API_ID_WHERE, &r, size);
}

// Row-major coordinate tuples of the elements for which nonzero(i) holds.
template <typename F>
std::vector<uint32_t> reference(const std::vector<int> &shape, size_t count, F nonzero) {
    std::vector<uint32_t> tuples;
    const size_t dims = shape.size();
    std::vector<uint32_t> coord(dims, 0);
    for (size_t i = 0; i < count; i++) {
        if (nonzero(i)) tuples.insert(tuples.end(), coord.begin(), coord.end());
        // Steps the coordinate like an odometer, last axis fastest. For shape {2, 3}, (0, 2)
        // becomes (0, 3), the last axis wraps to 0 and the carry gives (1, 0). The test k-- > 0
        // ends the loop for an unsigned k, where k >= 0 would hold forever.
        for (size_t k = dims; k-- > 0;) {
            if (++coord[k] < (uint32_t)shape[k]) break;
            coord[k] = 0;
        }
    }
    return tuples;
}

// Non-zero in the sense of the layer: float bits other than the sign.
bool fp32_nonzero(float v) {
    uint32_t b;
    // Copies the bits out, since a float comparison would not show them. -0.0f is 0x80000000 and
    // masks to 0; the denormal 0x00000001 stays nonzero.
    memcpy(&b, &v, 4);
    return (b & 0x7fffffffu) != 0;
}

// The output tuples and the guard words behind them.
void expect_output(const std::vector<uint32_t> &want) {
    // Needs a guard of at least want.size() + 16 words; the 64 from SetUp cover 48 words of
    // tuples. A failed ASSERT leaves just this function, so the caller's later checks still run.
    const std::vector<uint32_t> got = read_back<uint32_t>(kOut, want.size() + 16);
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(got[i], want[i]) << i;
    for (size_t i = want.size(); i < got.size(); i++) ASSERT_EQ(got[i], kGuard) << i;
}

// ---- the test kernel: the entry adaptor --------------------------------------------------

struct adaptor_args {
    int32_t dims;
    int32_t shape[8];
    int32_t dtype;  // API code
    int32_t order;
    uint64_t in, out, buffer;
};

// Written by where_kernel with release and read by the test with acquire once the request has
// returned. -1 cannot be a count, so it shows that the kernel did not get that far.
std::atomic<int> g_returned{-1}, g_stored{-1};

void where_kernel(const void *record) {
    adaptor_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in = {}, out = {};
    in.addr = a.in;
    in.dtype = a.dtype;
    in.dims = a.dims;
    // The destination sets the length, so a.shape must hold at least as many bytes.
    memcpy(in.shape, a.shape, sizeof(in.shape));
    out.addr = a.out;
    where_spec_t p = {};
    p.order = a.order;
    p.buffer = a.buffer;
    // Starts at -1 so that a call which stores nothing cannot pass for a count of 0.
    int count = -1;
    tpu_initialize();
    const int r = api_where_global(&in, &out, &p, &count);
    // Waits for the issued commands before the results are published, so that the tuples are in
    // memory when the host looks.
    tpu_poll();
    g_returned.store(r, std::memory_order_release);
    g_stored.store(count, std::memory_order_release);
}

class WhereE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, where_kernel); }
    void SetUp() override {
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        guard(kOut, 64);
        guard(kCount, 4);
    }
    void TearDown() override {
        // SwitchOffTakesAnyOrder leaves the switch off; turning it on again here keeps that from
        // reaching the next test.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// ---- small cases ------------------------------------------------------------------------

TEST_F(WhereE2E, TwoByThreeGivesTuplesAndTheCount) {
    write_global(kIn, std::vector<float>{0.0f, 3.0f, 0.0f, 0.0f, 0.0f, -1.0f});
    testing::internal::CaptureStdout();
    ASSERT_EQ(post(record({2, 3}, QK_DTYPE_FP32)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QK_API_ID_WHERE: qk_api_where\nexit api_route\n");
    expect_output({0, 1, 1, 2});
    // The guard in the second word shows that the count takes 32 bits and no more.
    EXPECT_EQ(read_back<uint32_t>(kCount, 2), (std::vector<uint32_t>{2, kGuard}));
}

TEST_F(WhereE2E, OneAxisWritesFlatIndicesWithoutCoordinatePass) {
    const size_t n = 1000;
    std::vector<int32_t> x(n, 0);
    // 500 is not a multiple of 7, so no picked value is 0 by accident: 143 elements, from -500 to
    // 494.
    for (size_t i = 0; i < n; i += 7) x[i] = (int32_t)i - 500;
    write_global(kIn, x);
    // 143 indices and 16 guard words exceed the 64 words laid by SetUp.
    guard(kOut, n + 16);
    guard(kBuf, 16);
    ASSERT_EQ(post(record({(int)n}, QK_DTYPE_INT32)), 0);
    const std::vector<uint32_t> want =
        reference({(int)n}, n, [&](size_t i) { return x[i] != 0; });
    expect_output(want);
    EXPECT_EQ(read_back<uint32_t>(kCount, 1)[0], want.size());
    // The flat indices went straight to the output.
    for (uint32_t v : read_back<uint32_t>(kBuf, 16)) EXPECT_EQ(v, kGuard);
}

TEST_F(WhereE2E, AllZeroWritesCountZeroAndLeavesTheOutput) {
    write_global(kIn, std::vector<float>(4 * 5 * 6, 0.0f));
    ASSERT_EQ(post(record({4, 5, 6}, QK_DTYPE_FP32)), 0);
    expect_output({});
    EXPECT_EQ(read_back<uint32_t>(kCount, 1)[0], 0u);
}

TEST_F(WhereE2E, CountAddressAllOnesWritesNoCount) {
    write_global(kIn, std::vector<float>{1.0f, 0.0f, 2.0f, 0.0f});
    ASSERT_EQ(post(record({2, 2}, QK_DTYPE_FP32, kNoCount)), 0);
    expect_output({0, 0, 1, 0});
    EXPECT_EQ(read_back<uint32_t>(kCount, 1)[0], kGuard);
}

TEST_F(WhereE2E, SignOfZeroNaNAndDenormals) {
    struct bits_case {
        int32_t dtype;
        std::vector<uint32_t> words;  // element bit patterns
        std::vector<uint32_t> want;   // selected flat indices
    };
    // The column list describes the FP32 row alone. The FP16 row ends in a second -0.0, and the
    // BFP16 row starts with -0.0 and has a plain zero at index 4.
    const bits_case cases[] = {
        // 0.0, -0.0, NaN, smallest denormal, -denormal, 1.0, -NaN
        {QK_DTYPE_FP32,
         {0x00000000u, 0x80000000u, 0x7fc00000u, 0x00000001u, 0x80000001u, 0x3f800000u,
          0xffc00000u},
         {2, 3, 4, 5, 6}},
        {QK_DTYPE_FP16, {0x0000, 0x8000, 0x7e00, 0x0001, 0x8001, 0x3c00, 0x8000}, {2, 3, 4, 5}},
        {QK_DTYPE_BFP16, {0x8000, 0x0000, 0x7fc0, 0x0001, 0x0000, 0xbf80, 0xffc0}, {2, 3, 5, 6}},
    };
    for (const bits_case &k : cases) {
        // Laid again per case: the FP32 case leaves five indices and the next wants four, so the
        // stale fifth would fail the guard check.
        guard(kOut, 64);
        const size_t n = k.words.size();
        if (k.dtype == QK_DTYPE_FP32) {
            write_global(kIn, k.words);
        } else {
            std::vector<uint16_t> h(n);
            // 16-bit elements must lie packed; writing the 32-bit words directly would put a zero
            // element after each one.
            for (size_t i = 0; i < n; i++) h[i] = (uint16_t)k.words[i];
            write_global(kIn, h);
        }
        ASSERT_EQ(post(record({(int)n}, k.dtype)), 0);
        expect_output(k.want);
        EXPECT_EQ(read_back<uint32_t>(kCount, 1)[0], k.want.size()) << k.dtype;
    }
}

// ---- larger tensors against the plain reference ---------------------------------------

TEST_F(WhereE2E, FourAxesOfEachTypeMatchTheReference) {
    const std::vector<int> shape = {3, 5, 7, 11};
    const size_t n = 3 * 5 * 7 * 11;
    std::mt19937 rng(53);
    std::vector<uint8_t> pick(n);
    for (uint8_t &p : pick) p = rng() % 4 == 0;
    const auto nz = [&](size_t i) { return pick[i] != 0; };
    // One reference serves all types, because the mask alone decides which elements are nonzero.
    const std::vector<uint32_t> want = reference(shape, n, nz);

    struct type_case {
        int32_t dtype;
        int size;
    };
    for (const type_case k : {type_case{QK_DTYPE_FP32, 4}, type_case{QK_DTYPE_INT8, 1},
                              type_case{QK_DTYPE_FP16, 2}, type_case{QK_DTYPE_UINT16, 2},
                              type_case{QK_DTYPE_INT32, 4}}) {
        guard(kOut, n * 4 + 64);
        std::vector<uint8_t> bytes(n * k.size, 0);
        for (size_t i = 0; i < n; i++) {
            // Zeros keep a set sign bit in the float types, which must not count.
            uint32_t v = pick[i] ? (uint32_t)(rng() % 100 + 1) : 0u;
            if (k.dtype == QK_DTYPE_FP32) {
                const float f = pick[i] ? (float)v * 0.25f : -0.0f;
                memcpy(&v, &f, 4);
            } else if (k.dtype == QK_DTYPE_FP16) {
                // Picked values run from 0x3c01 to 0x3c64, just above 1.0; the others are -0.0.
                v = pick[i] ? 0x3c00u + v : 0x8000u;
            }
            // Takes the low bytes of v, which relies on a little-endian host. Picked integers lie
            // in 1 to 100 and so fit INT8.
            memcpy(&bytes[i * k.size], &v, (size_t)k.size);
        }
        write_global(kIn, bytes);
        ASSERT_EQ(post(record(shape, k.dtype)), 0);
        expect_output(want);
        EXPECT_EQ(read_back<uint32_t>(kCount, 1)[0], want.size() / 4) << k.dtype;
    }
}

// Several nonzero chunks (a full one of 64 x 32768 FP32 elements and two
// short ones) and several coordinate chunks (more than 64 x 12288 indices).
TEST_F(WhereE2E, ManyChunksOfBothPasses) {
    const std::vector<int> shape = {3, 17, 41143};
    // 2098293 elements, 1141 more than 64 x 32768, and 1141 is 17 x 64 + 53, so the tail is not a
    // multiple of 64 either.
    const size_t n = 3 * 17 * 41143;
    std::mt19937 rng(7);
    std::vector<float> x(n);
    // A drawn value can itself be 0 (500 - 500), so the reference tests the stored bits and not
    // the draw.
    for (float &v : x) v = rng() % 2 ? (float)(rng() % 1000) - 500.0f : 0.0f;
    write_global(kIn, x);
    // Sized for every element being nonzero, about 24 MiB, which runs on into the index buffer; it
    // therefore has to come before the post.
    guard(kOut, 3 * n + 16);
    ASSERT_EQ(post(record(shape, QK_DTYPE_FP32)), 0);
    const std::vector<uint32_t> want = reference(shape, n, [&](size_t i) {
        return fp32_nonzero(x[i]);
    });
    // Proves that this input fills more than one coordinate chunk; otherwise the test could pass
    // without reaching the second.
    ASSERT_GT(want.size() / 3, 64u * 12288u);
    expect_output(want);
    EXPECT_EQ(read_back<uint32_t>(kCount, 1)[0], want.size() / 3);
}

// ---- the entry adaptor ------------------------------------------------------------------

TEST_F(WhereE2E, AdaptorReturnsTheCountAndWritesNone) {
    const std::vector<int> shape = {2, 3, 4};
    std::vector<float> x(24, 0.0f);
    // The added 0.5 keeps element 0 nonzero. Flat 5 is (0, 1, 1), 11 is (0, 2, 3) and 23 is (1, 2,
    // 3).
    for (int i : {0, 5, 11, 23}) x[i] = (float)i + 0.5f;
    write_global(kIn, x);
    adaptor_args a = {};
    a.dims = 3;
    for (int i = 0; i < 3; i++) a.shape[i] = shape[i];
    a.dtype = QK_DTYPE_FP32;
    a.in = kIn;
    a.out = kOut;
    a.buffer = kBuf;
    ASSERT_EQ(qk_test::kernel_request(kKernel, a), 0);
    EXPECT_EQ(g_returned.load(std::memory_order_acquire), 4);
    EXPECT_EQ(g_stored.load(std::memory_order_acquire), 4);
    expect_output({0, 0, 0, 0, 1, 1, 0, 2, 3, 1, 2, 3});
    EXPECT_EQ(read_back<uint32_t>(kCount, 1)[0], kGuard);
}

TEST_F(WhereE2E, AdaptorRefusesMoreThanEightAxes) {
    tpu_register_kernel_func(kKernel, where_kernel);
    adaptor_args a = {};
    a.dims = 9;
    a.dtype = QK_DTYPE_FP32;
    a.in = kIn;
    a.out = kOut;
    a.buffer = kBuf;
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(255),
                qk_test::assert_re(kLayer, "api_where_global", "[0-9]+", "dims <= 8", "none.")
                    .substr(1));
}

// ---- refusals ---------------------------------------------------------------------------

TEST_F(WhereE2E, RecordChecks) {
    const qk_api_where_t ok = record({2, 3}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post(ok, 72)), ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_where", "qk_api_where",
                                    std::to_string(QK_API_WHERE_SIZE_LINE),
                                    "size == sizeof(qk_api_where_t)")
                    .substr(1));
    qk_api_where_t r = ok;
    r.order = 1;
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "nodechip_where", "order == 0"));
    // The values just outside 1 to 8, and a negative one. Each is refused under both settings:
    // exit code 233 with the switch on, 255 with it off.
    for (int dims : {0, 9, -1}) {
        r = ok;
        r.dims = dims;
        EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(233),
                    qk_test::layer_request_re(kLayer, "nodechip_where", "0 < dims && dims <= 8"))
            << dims;
        // The switch is turned off inside the death statement, so the change stays in the child
        // process.
        EXPECT_EXIT(QK_DEATH({
                        forbid_atomic_cmodel_assert();
                        post(r);
                    }),
                    ::testing::ExitedWithCode(255),
                    qk_test::layer_refusal_re(kLayer, "nodechip_where", "0 < dims && dims <= 8"))
            << dims;
    }
    r = ok;
    // This code is refused during type conversion and not by the layer, so the expected text names
    // tpu_type_convert.
    r.dtype = 11;
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0")
                    .substr(1));
}

// With the switch off, any order reads as 0 and a short record as zeros
// past its end.
TEST_F(WhereE2E, SwitchOffTakesAnyOrder) {
    write_global(kIn, std::vector<float>{0.0f, 1.0f, 1.0f, 0.0f});
    qk_api_where_t r = record({2, 2}, QK_DTYPE_FP32);
    r.order = 3;
    forbid_atomic_cmodel_assert();
    ASSERT_EQ(post(r), 0);
    expect_output({0, 1, 1, 0});
    EXPECT_EQ(read_back<uint32_t>(kCount, 1)[0], 2u);
}

TEST_F(WhereE2E, NegativeExtentsAndOutOfMemoryOutputsAreRefused) {
    qk_api_where_t r = record({2, -3}, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "nodechip_where", "shape[i] >= 0"));
    // All ones, so 64 indices (256 bytes) are due while the output address below leaves 16 bytes
    // before the end of memory. Zeros would write no tuples and miss the refusal.
    write_global(kIn, std::vector<float>(64, 1.0f));
    r = record({64}, QK_DTYPE_FP32);
    r.output_global_addr = G + kMem - 16;
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(255), "ASSERT");
}

// The runner's demo posts id 53 and checks the bytes it expects.
TEST(WhereRunnerDemo, DemoChecksTheWhereRequest) {
    // Starts nonzero, so a status that is left unset fails the check.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line :
         {"demo: where (53) answers 0: ok\n",
          "demo: where: 2 x 3 FP32 with -0.0 gives the tuples (0, 1) and (1, 2), the bytes behind "
          "them untouched: ok\n",
          "demo: where: count 2: ok\n", "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace

}  // namespace host_where_end_to_end_test
