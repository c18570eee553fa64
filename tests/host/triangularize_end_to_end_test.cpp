// Triangularize end to end: the host posts id 73 through the ring (or a named
// kernel that calls the entry adaptor), the firmware routes it, the tiles run
// on the engine threads, and the host compares global memory with the
// triangle rule written here. Also the whole-tensor fill and copy, the
// refusals and the record check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_triangularize.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_triangularize_end_to_end_test {

namespace {

// The input has 12 MiB and the output the 20 MiB behind it. The largest case that runs, 300 x 3000
// in FP32, takes 3,600,000 bytes.
constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (12ull << 20);
// Differs from the 0 that the layer writes outside the triangle, so an untouched byte is not
// mistaken for a cleared one.
constexpr uint8_t kGuard = 0xee;
constexpr const char *kKernel = "triangularize_e2e";
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_triangularize";

using shape_t = std::vector<int>;
using qk_test::read_back;
using qk_test::write_global;

// Takes the request's type codes. Anything other than FP32 and FP16 counts as one byte, which
// suits the INT8 used here.
size_t size_of(int32_t dtype) { return dtype == QK_DTYPE_FP32 ? 4 : dtype == QK_DTYPE_FP16 ? 2 : 1; }

// Random finite elements: the top exponent bit of FP32 and FP16 stays clear.
std::vector<uint8_t> random_input(size_t n, int32_t dtype, uint32_t seed) {
    const size_t es = size_of(dtype);
    // The helper gets only an element size. For FP16 the mask on the high byte, at 2 * i + 1 in
    // little-endian order, clears bit 14: infinity, 0x7c00, becomes 0x3c00, which is 1.0.
    std::vector<uint8_t> b = qk_test::random_elements(n, es, seed);
    if (dtype == QK_DTYPE_FP16)
        for (size_t i = 0; i < n; i++) b[2 * i + 1] &= 0xbf;
    return b;
}

// Element (i, j) of each matrix stays when j - i >= d (upper) or <= d (lower).
std::vector<uint8_t> reference(const std::vector<uint8_t> &x, const shape_t &s, size_t es,
                               bool upper, int d) {
    // The matrix is the last two axes, so at least two dimensions are required. All axes before
    // them only repeat the rule.
    const int H = s[s.size() - 2], W = s[s.size() - 1];
    // Starts as zeros, so elements outside the triangle need no write of their own.
    std::vector<uint8_t> y(x.size(), 0);
    const size_t count = x.size() / es;
    for (size_t e = 0; e < count; e++) {
        // Row and column come from the flat index. With H = 65 and W = 70, e = 4620 gives j = 0
        // and 4620 / 70 = 66, 66 % 65 = 1: row 1 of the second matrix. They are signed because j -
        // i may be negative.
        const long j = (long)(e % (size_t)W), i = (long)((e / (size_t)W) % (size_t)H);
        const bool keep = upper ? j - i >= d : j - i <= d;
        if (keep) memcpy(&y[e * es], &x[e * es], es);
    }
    return y;
}

qk_api_triangularize_t record(const shape_t &s, bool upper, int d, int32_t dtype) {
    qk_api_triangularize_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    for (size_t i = 0; i < s.size() && i < 8; i++) r.shape[i] = s[i];
    // The full length of the shape, even where the loop above stops at eight entries.
    r.dims = (int32_t)s.size();
    r.is_upper = upper;
    r.diagonal = d;
    r.dtype = dtype;
    return r;
}

// The size can be overridden so that a test can post a record of the wrong length.
int32_t post(const qk_api_triangularize_t &r, uint32_t size = sizeof(qk_api_triangularize_t)) {
    return qk_host_request(0, QK_API_ID_TRIANGULARIZE, &r, size);
}

// ---- the test kernel: the entry adaptor --------------------------------------------------

void tri_kernel(const void *payload) {
    // The payload is the request's own record, so the adaptor runs on exactly the values that id
    // 73 would get.
    qk_api_triangularize_t r;
    memcpy(&r, payload, sizeof(r));
    tensor_spec_t in = {}, out = {};
    in.addr = r.input_global_addr;
    in.dtype = r.dtype;
    in.dims = r.dims;
    memcpy(in.shape, r.shape, sizeof(in.shape));
    // The output spec has an address and nothing else, so the adaptor must take shape and type
    // from the input.
    out.addr = r.output_global_addr;
    // Filled by position: the form first, then the diagonal.
    const triangularize_common_spec_t p = {r.is_upper, r.diagonal};
    tpu_initialize();
    api_triangularize_global(&in, &out, &p);
    tpu_poll();
}

using qk_test::issued;
using qk_test::last_issued;

class TriangularizeE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, tri_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Puts the switch back in case a test left it forbidden, so that it cannot leak into the
        // next one.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }

    // Posts the request (or the adaptor's kernel) and compares the output
    // and the guard bytes behind it with the reference.
    issued run_case(const shape_t &s, bool upper, int d, int32_t dtype, uint32_t seed,
                    bool adaptor = false) {
        const size_t es = size_of(dtype), n = qk_test::element_count(s);
        const std::vector<uint8_t> x = random_input(n, dtype, seed);
        write_global(kIn, x);
        // Covers the output and 64 bytes behind it. Elements that should be zero are checked too,
        // because the guard value is not zero.
        write_global(kOut, std::vector<uint8_t>(n * es + 64, kGuard));
        const qk_api_triangularize_t r = record(s, upper, d, dtype);
        if (adaptor)
            EXPECT_EQ(qk_test::kernel_request(kKernel, r), 0);
        else
            EXPECT_EQ(post(r), 0);
        // Read right after the request, before another one can change the counts.
        const issued cmds = last_issued();
        const std::vector<uint8_t> want = reference(x, s, es, upper, d);
        const std::vector<uint8_t> got = read_back<uint8_t>(kOut, n * es + 64);
        for (size_t i = 0; i < n * es; i++)
            if (got[i] != want[i]) {
                // Stops at the first wrong byte, so a bad tile gives one message and not one per
                // element. ASSERT macros cannot be used in a function that returns a value.
                ADD_FAILURE() << "byte " << i << " element " << i / es;
                return cmds;
            }
        for (size_t i = n * es; i < n * es + 64; i++) EXPECT_EQ(got[i], kGuard) << i;
        return cmds;
    }
};

TEST_F(TriangularizeE2E, EveryTypeFormAndDiagonalMatchesTheRule) {
    // For 65 x 70, j - i runs from -64 to 69. The diagonals -65 and 70 lie one step outside that
    // range, -66 and 71 two steps, and the other three cut through the matrix.
    uint32_t seed = 1;
    for (int32_t dtype : {QK_DTYPE_FP32, QK_DTYPE_FP16, QK_DTYPE_INT8})
        for (bool upper : {true, false})
            for (int d : {-66, -65, -1, 0, 1, 70, 71}) {
                SCOPED_TRACE("dtype " + std::to_string(dtype) + (upper ? " upper" : " lower") +
                             " diagonal " + std::to_string(d));
                run_case({2, 65, 70}, upper, d, dtype, seed++);
            }
}

// Whole-tensor cases are one DMA command and no tensor-engine command.
TEST_F(TriangularizeE2E, WholeTensorCasesAreOneFillOrOneCopy) {
    struct shortcut {
        bool upper;
        int d;
    };
    // The first two keep nothing and are a fill: no j - i reaches 70, and none is as low as -65.
    // The last two keep everything and are a copy.
    const shortcut cases[] = {{true, 70}, {false, -65}, {true, -66}, {false, 71}};
    uint32_t seed = 50;
    for (const shortcut &k : cases) {
        SCOPED_TRACE(std::to_string(k.upper) + " " + std::to_string(k.d));
        const issued c = run_case({2, 65, 70}, k.upper, k.d, QK_DTYPE_FP32, seed++);
        EXPECT_EQ(c.gdma, 1u);
        EXPECT_EQ(c.bd, 0u);
    }
    // Just inside the bounds: the tiled path.
    const issued c = run_case({2, 65, 70}, true, 69, QK_DTYPE_FP32, seed++);
    // Diagonal 69 still keeps one element per matrix, row 0 column 69, so a plain fill would be
    // wrong and the tensor engine has to work.
    EXPECT_GT(c.bd, 0u);
}

TEST_F(TriangularizeE2E, OneElementKeepsItselfInBothForms) {
    for (bool upper : {true, false})
        for (int32_t dtype : {QK_DTYPE_FP32, QK_DTYPE_INT8}) {
            // As FP32 this is a finite value just above 1, and its lowest byte is 0xa5. One input
            // therefore serves both types: FP32 returns the whole word, INT8 only that first byte
            // with three guard bytes behind it.
            write_global(kIn, std::vector<uint32_t>{0x3f8000a5u});
            write_global(kOut, std::vector<uint32_t>{0xeeeeeeeeu});
            ASSERT_EQ(post(record({1, 1}, upper, 0, dtype)), 0);
            const std::vector<uint8_t> got = read_back<uint8_t>(kOut, 4);
            if (dtype == QK_DTYPE_FP32)
                EXPECT_EQ(read_back<uint32_t>(kOut, 1)[0], 0x3f8000a5u);
            else
                EXPECT_EQ(got, (std::vector<uint8_t>{0xa5, 0xee, 0xee, 0xee}));
        }
}

// Tilings: several batch blocks, row blocks with 65 rows, row blocks cut by
// the budget, three column blocks with a narrower last one, more dims.
TEST_F(TriangularizeE2E, TiledShapesMatchTheRule) {
    struct tiling_case {
        shape_t s;
        int d;
        int32_t dtype;
    };
    // With 20483 columns and diagonal 20000 the upper form keeps 483 elements of row 0 and 482 of
    // row 1, so the edge falls near the right end. The last shape uses all eight dimensions
    // allowed.
    const tiling_case cases[] = {
        {{3, 2, 130, 7}, 2, QK_DTYPE_FP32},   {{300, 3000}, -5, QK_DTYPE_FP32},
        {{300, 3000}, 100, QK_DTYPE_FP16},    {{2, 20483}, 20000, QK_DTYPE_FP32},
        {{2, 20483}, 3, QK_DTYPE_INT8},       {{70, 3, 9}, 1, QK_DTYPE_INT8},
        {{1, 1, 1, 1, 1, 1, 4, 5}, 0, QK_DTYPE_FP16},
    };
    uint32_t seed = 70;
    for (const tiling_case &k : cases)
        for (bool upper : {true, false}) {
            SCOPED_TRACE(std::to_string(k.s.back()) + " " + std::to_string(upper));
            run_case(k.s, upper, k.d, k.dtype, seed++);
        }
}

TEST_F(TriangularizeE2E, AdaptorGivesTheRequestsBytes) {
    // The last argument sends the same record through the adaptor's kernel. Both routes are held
    // to the same reference, so they agree with each other.
    run_case({2, 65, 70}, true, 1, QK_DTYPE_FP32, 90, true);
    run_case({2, 65, 70}, false, -1, QK_DTYPE_FP16, 91, true);
}

TEST_F(TriangularizeE2E, NameLineOnStandardOutput) {
    // Only the printed line matters here, so the input is four ones and the output bytes are not
    // compared.
    write_global(kIn, std::vector<float>(4, 1.0f));
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(post(record({2, 2}, true, 0, QK_DTYPE_FP32)), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QK_API_ID_TRIANGULARIZE: qk_api_triangularize\n"), std::string::npos)
        << out;
}

TEST_F(TriangularizeE2E, ZeroExtentIssuesNothing) {
    // The empty axis is in turn the rows, the columns and the batch. The request must still answer
    // 0.
    for (const shape_t &s : {shape_t{0, 4}, shape_t{4, 0}, shape_t{0, 3, 4}}) {
        ASSERT_EQ(post(record(s, true, 0, QK_DTYPE_FP32)), 0);
        const issued c = last_issued();
        EXPECT_EQ(c.gdma, 0u);
        EXPECT_EQ(c.bd, 0u);
    }
}

TEST_F(TriangularizeE2E, DimsOutsideTwoToEightAreRefused) {
    // One below the range, one above it, and zero. The exit status is 255 although the switch is
    // left on, so this check does not depend on it.
    for (int dims : {1, 9, 0}) {
        qk_api_triangularize_t r = record({2, 2}, true, 0, QK_DTYPE_FP32);
        // Only the count is changed; the rest of the record stays a valid 2 x 2 request.
        r.dims = dims;
        EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(255),
                    qk_test::assert_re(kLayer, "nodechip_triangularize", "36",
                                       "2 <= dims && dims <= 8", "none.")
                        .substr(1))
            << dims;
    }
}

TEST_F(TriangularizeE2E, SixteenBitExtentsHoldWhateverTheSwitch) {
    struct limit_case {
        shape_t s;
        // The line is the literal position of the assertion in the layer's source, so moving that
        // code means updating these numbers.
        const char *line, *expr;
    };
    // Each case puts 65536, one past the limit, in the batch, the rows or the columns and leaves
    // the others at 1, so only one check can fire.
    const limit_case cases[] = {
        {{65536, 1, 1}, "45", "N <= (65535)"},
        {{65536, 1}, "46", "H <= (65535)"},
        {{1, 65536}, "47", "W <= (65535)"},
    };
    for (const limit_case &k : cases) {
        const qk_api_triangularize_t r = record(k.s, true, 0, QK_DTYPE_FP32);
        EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(233),
                    qk_test::request_re(kLayer, "nodechip_triangularize", k.line, k.expr)
                        .substr(1));
        // The switch is turned off inside the death statement, so only the child sees it. The same
        // expression must fire, now with status 255.
        EXPECT_EXIT(QK_DEATH({
                        forbid_atomic_cmodel_assert();
                        post(r);
                    }),
                    ::testing::ExitedWithCode(255),
                    qk_test::assert_re(kLayer, "nodechip_triangularize", k.line, k.expr,
                                       "none.")
                        .substr(1));
    }
    // The 64-bit product of the batch extents.
    const qk_api_triangularize_t r = record({65536, 65536, 1, 1}, true, 0, QK_DTYPE_FP32);
    // 65536 x 65536 is 4,294,967,296. In 32 bits that would wrap to 0 and look like an empty
    // batch, so the check has to act on the 64-bit product.
    EXPECT_EXIT(QK_DEATH(post(r)), ::testing::ExitedWithCode(255),
                qk_test::assert_re(kLayer, "nodechip_triangularize", "39",
                                   "N_ * shape[i] <= (2147483647)", "none.")
                    .substr(1));
    // Matrices of more elements than the int range: with several, their
    // stride is refused; one is issued as it is (and is past the memory).
    const qk_api_triangularize_t wide = record({2, 65535, 65535}, true, 65535, QK_DTYPE_INT8);
    // Each extent is exactly at its limit of 65535 and passes, but one matrix has 4,294,836,225
    // elements. With a batch of 2 the distance between matrices would not fit an int.
    EXPECT_EXIT(QK_DEATH(post(wide)), ::testing::ExitedWithCode(233),
                qk_test::request_re(kLayer, "nodechip_triangularize", "[0-9]+",
                                    "H * W <= (2147483647)")
                    .substr(1));
    const qk_api_triangularize_t one = record({65535, 65535}, true, 65535, QK_DTYPE_INT8);
    // A single matrix needs no stride, so it gets past that check. Diagonal 65535 keeps nothing,
    // since j - i is at most 65534, and the whole-tensor fill then runs beyond the 32 MiB of
    // memory.
    EXPECT_EXIT(QK_DEATH(post(one)), ::testing::ExitedWithCode(255),
                qk_test::outside_memory_re());
    const qk_api_triangularize_t neg = record({2, -1}, true, 0, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(post(neg)), ::testing::ExitedWithCode(255),
                qk_test::assert_re(kLayer, "nodechip_triangularize", "[0-9]+", "shape[i] >= 0",
                                   "none.")
                    .substr(1));
}

TEST_F(TriangularizeE2E, RecordChecks) {
    const qk_api_triangularize_t r = record({2, 2}, true, 0, QK_DTYPE_FP32);
    // 60 bytes are posted from a valid record, so only the length can be refused.
    EXPECT_EXIT(QK_DEATH(post(r, 60)), ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_triangularize",
                                    "qk_api_triangularize",
                                    std::to_string(QK_API_TRIANGULARIZE_SIZE_LINE),
                                    "size == sizeof(qk_api_triangularize_t)")
                    .substr(1));
    // A copy with the right length, so the size check passes and the type conversion is what
    // refuses code 11.
    qk_api_triangularize_t bad = r;
    bad.dtype = 11;
    EXPECT_EXIT(QK_DEATH(post(bad)), ::testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0")
                    .substr(1));
}

// The runner's demo posts id 73 and checks the bytes it expects.
TEST(TriangularizeRunnerDemo, DemoChecksTheTriangularizeRequest) {
    // Starts at -1, so the 0 expected below has to come from the runner.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    // Numbering a 3 x 4 matrix from 1 to 12 by rows, j - i >= 1 keeps 2 3 4 in the first row, 7 8
    // in the second and 12 in the third, which is the list in the demo's line.
    for (const char *line :
         {"demo: triangularize (73) answers 0: ok\n",
          "demo: triangularize: 3 x 4 FP32 upper above the diagonal keeps 2 3 4 7 8 12, the "
          "bytes behind untouched: ok\n",
          "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace

}  // namespace host_triangularize_end_to_end_test
