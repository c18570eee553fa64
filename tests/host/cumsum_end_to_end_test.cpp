// Cumulative sum in a named test kernel: the host posts the kernel, the
// firmware runs it on the engine threads, and the host compares global memory
// with sequential FP32 sums written here. Also the three refusals and the
// line the layer prints first.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_cumsum.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_cumsum_end_to_end_test {

namespace {

// Runs the cumulative sum layer as a registered kernel and compares its output bit by bit with
// sums computed on the host. The fixture registers the kernel once per suite and opens and closes
// the device around each test. run_case writes input and guard words, posts the arguments,
// captures the printed text and checks both the result and the words behind it. The refusals run
// in death tests instead, with the assertion switch on and off.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// Input and output lie 4 MB apart. The largest input written here, 100 x 3 x 4 x 4 values of 4
// bytes, takes 19200 bytes and stays well below the output.
constexpr uint64_t kIn = G, kOut = G + (4ull << 20);
constexpr uint32_t kGuard = 0xeeeeeeeeu;
constexpr const char *kKernel = "cumsum_e2e";
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_cumsum";

using qk_test::read_back;
using qk_test::write_global;

// Serves as the request's record as it stands: the host passes this struct and the kernel copies
// it back byte for byte, so both sides must agree on the field order.
struct cumsum_args {
    int32_t axis, n, c, h, w;
};

// The record is copied out because it arrives as an untyped pointer. tpu_poll comes after the
// layer so that the kernel ends only once the issued commands are done; the host reads the output
// right after the request.
void cumsum_kernel(const void *record) {
    cumsum_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    nodechip_cumsum(kIn, kOut, a.axis, a.n, a.c, a.h, a.w, DT_FP32);
    tpu_poll();
}

// Comparing bits tells -0 from +0, which a float comparison would treat as equal.
uint32_t bits_of(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// Sequential FP32 running sums along the axis.
std::vector<uint32_t> reference(const std::vector<float> &x, const cumsum_args &a) {
    // The tensor is seen as outer x K x inner, with K the extent of the summed axis. For axis 1 of
    // 3 x 7 x 2 x 5, inner is 10, K is 7 and outer is 210 / 70 = 3, so neighbours along the axis
    // lie 10 elements apart.
    const int d[4] = {a.n, a.c, a.h, a.w};
    std::vector<float> y(x.size());
    size_t inner = 1;
    for (int k = a.axis + 1; k < 4; k++) inner *= (size_t)d[k];
    const size_t K = (size_t)d[a.axis], outer = x.size() / (K * inner);
    for (size_t o = 0; o < outer; o++)
        for (size_t i = 0; i < inner; i++) {
            float sum = 0.0f;
            for (size_t k = 0; k < K; k++) {
                const size_t at = (o * K + k) * inner + i;
                // The first element is taken as it is: adding it to 0 would turn -0 into +0 and
                // break the bit comparison. The order of additions matters too, since FP32 sums
                // round at each step.
                sum = k == 0 ? x[at] : sum + x[at];
                y[at] = sum;
            }
        }
    std::vector<uint32_t> bits(y.size());
    for (size_t i = 0; i < y.size(); i++) bits[i] = bits_of(y[i]);
    return bits;
}

std::vector<float> random_input(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-10.0f, 10.0f);
    std::vector<float> x(n);
    for (float &v : x) v = d(rng);
    return x;
}

class CumsumE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, cumsum_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { EXPECT_EQ(qk_host_close(0), 0); }

    // Runs the kernel and returns what it printed.
    std::string run_case(const cumsum_args &a, uint32_t seed) {
        const size_t n = (size_t)a.n * a.c * a.h * a.w;
        const std::vector<float> x = random_input(n, seed);
        write_global(kIn, x);
        // The output area is filled as well as the 16 words after it, so an element the kernel
        // leaves out shows up as a mismatch.
        write_global(kOut, std::vector<uint32_t>(n + 16, kGuard));
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(qk_test::kernel_request(kKernel, a), 0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::vector<uint32_t> want = reference(x, a);
        const std::vector<uint32_t> got = read_back<uint32_t>(kOut, n + 16);
        // Stops at the first wrong element, because an error in a running sum carries on into the
        // elements after it.
        for (size_t i = 0; i < n; i++)
            if (got[i] != want[i]) {
                ADD_FAILURE() << "element " << i;
                break;
            }
        for (size_t i = n; i < n + 16; i++) EXPECT_EQ(got[i], kGuard) << i;
        return out;
    }
};

TEST_F(CumsumE2E, ColumnsAlongTheLastAxis) {
    const std::string out = run_case({3, 2, 3, 5, 4}, 1);
    EXPECT_NE(out.find("nodechip_cumsum axis = 3:\n"), std::string::npos) << out;
}

TEST_F(CumsumE2E, EveryAxisMatchesSequentialSums) {
    // The channel counts 70 and 100 go past 64, so a batch needs more than one row of lanes. The
    // last case is a single element.
    const cumsum_args cases[] = {
        {0, 4, 3, 5, 6}, {1, 3, 7, 2, 5},  // axis 1, n 3: three lanes per slice
        {2, 2, 70, 9, 3}, {3, 2, 3, 5, 4}, {1, 100, 3, 4, 4},
        {0, 1, 3, 5, 6},  // K = 1 copies
        {3, 1, 1, 1, 1},
    };
    uint32_t seed = 10;
    for (const cumsum_args &a : cases) {
        SCOPED_TRACE("axis " + std::to_string(a.axis) + " n " + std::to_string(a.n) + " c " +
                     std::to_string(a.c));
        run_case(a, seed++);
    }
}

// With n = 1 on axis 0 there is nothing to add, so the 2 * 3 * 5 = 30 values must come back bit
// for bit.
TEST_F(CumsumE2E, OneSliceCopiesTheInput) {
    const std::vector<float> x = random_input(30, 5);
    write_global(kIn, x);
    ASSERT_EQ(qk_test::kernel_request(kKernel, cumsum_args{0, 1, 2, 3, 5}), 0);
    const std::vector<float> got = read_back<float>(kOut, 30);
    for (size_t i = 0; i < 30; i++) EXPECT_EQ(bits_of(got[i]), bits_of(x[i])) << i;
}

// The header line is expected even for axis -1 and 4, since the layer prints it before checking
// its arguments. The line numbers are matched exactly and follow the layer's source.
TEST_F(CumsumE2E, Refusals) {
    struct refusal {
        cumsum_args a;
        const char *line, *info;
    };
    const refusal cases[] = {
        {{-1, 1, 1, 1, 4}, "140", "cumsum calculate dim must >= 0 and <= 3"},
        {{4, 1, 1, 1, 4}, "140", "cumsum calculate dim must >= 0 and <= 3"},
        {{1, -1, 2, 2, 2}, "145", "cumsum error size"},
        {{3, 1, 1, 1, 0}, "145", "cumsum error size"},
        {{0, 2, 0, 3, 3}, "145", "cumsum error size"},
        // 65 slices of 4 KB per lane.
        {{2, 1, 1, 65, 1024}, "147", "cumsum input tensor is too large, need to slice"},
    };
    for (const refusal &k : cases) {
        const std::string head = "nodechip_cumsum axis = " + std::to_string(k.a.axis) + ":\n";
        // The info line keeps its own newline: an empty line follows it.
        const std::string want =
            qk_test::re_escape(head) +
            qk_test::re_escape("ASSERT " + std::string(kLayer) + ": nodechip_cumsum: " + k.line +
                               ": false\nASSERT info: " + k.info + "\n\n") +
            "Obtained ([1-9]|10) stack frames\\.\n";
        EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, k.a)),
                    ::testing::ExitedWithCode(255), want)
            << head;
        // The same text and exit code are expected with the switch off, so these refusals do not
        // depend on it.
        EXPECT_EXIT(QK_DEATH({
                        forbid_atomic_cmodel_assert();
                        qk_test::kernel_request(kKernel, k.a);
                    }),
                    ::testing::ExitedWithCode(255), want)
            << head;
    }
}

}  // namespace

}  // namespace host_cumsum_end_to_end_test
