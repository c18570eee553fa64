// Arg max and arg min end to end: the host runtime posts id 43 through the
// ring (or a named kernel that calls nodechip_arg_Nd or the entry adaptor),
// the firmware routes it, the tiles run through the pipeline on the engine
// threads, and the host compares the indices and values with a plain loop
// written here. Also the tiling lines, the trivial extent-1 answer and the
// refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "layer_test_util.h"
#include "nodechip_arg_parallel.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_arg_end_to_end_test {

namespace {

// The three regions share these 32 MiB: 12 MiB for the input, then 10 MiB each for the indices and
// the values. A larger case must keep its input under 12 MiB, and its guard words (one per input
// element plus 64, four bytes each) under 10 MiB, or one region runs into the next.
constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kIdx = G + (12ull << 20), kVal = G + (22ull << 20);
// As an int32 this pattern is negative, so it cannot be mistaken for an index that was really
// written.
constexpr uint32_t kGuard = 0xeeeeeeeeu;
constexpr const char *kKernel = "arg_e2e";
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_arg_parallel";

using shape4 = std::vector<int>;

using qk_test::read_back;
using qk_test::write_global;

// Both vectors hold one entry per (outer, inner) pair with the inner position running fastest,
// which is the packed order the tests expect in device memory.
struct arg_ref {
    std::vector<int32_t> index;
    std::vector<double> value;
};

// The (outer, K, inner) view of the 4-d shape over the axis.
void view_of(const shape4 &s, int axis, int64_t *outer, int64_t *K, int64_t *Q) {
    *outer = 1, *Q = 1;
    // For {2, 5, 3, 7} over axis 1 this gives outer 2, K 5 and inner 3 * 7 = 21. An empty side
    // stays 1, so axis 0 has outer 1 and axis 3 has inner 1.
    for (int i = 0; i < axis; i++) *outer *= s[i];
    *K = s[axis];
    for (int i = axis + 1; i < 4; i++) *Q *= s[i];
}

// Plain search of each (outer, inner) position: the first extreme, or the
// last with select_last.
arg_ref reference(const std::vector<double> &x, const shape4 &s, int axis, int method,
                  bool select_last) {
    int64_t outer, K, Q;
    view_of(s, axis, &outer, &K, &Q);
    arg_ref r;
    for (int64_t o = 0; o < outer; o++)
        for (int64_t q = 0; q < Q; q++) {
            // Starting from position 0 makes an axis of extent 1 answer 0 without entering the
            // loop.
            int64_t best = 0;
            for (int64_t k = 1; k < K; k++) {
                const double a = x[(o * K + k) * Q + q], b = x[(o * K + best) * Q + q];
                // Only the comparison decides ties. In 0 -4 9 3 1 9 -4 2 the strict form stays at
                // index 2 when it meets the second 9, while the form with equality moves on to
                // index 5.
                const bool better = method == 0 ? (select_last ? a >= b : a > b)
                                                : (select_last ? a <= b : a < b);
                if (better) best = k;
            }
            r.index.push_back((int32_t)best);
            r.value.push_back(x[(o * K + best) * Q + q]);
        }
    return r;
}

// The defaults ask for int32 indices, the first extreme and no values. The dtype is in the
// QK_DTYPE numbering of the host record, not the DT numbering that nodechip_arg_Nd takes.
qk_api_arg_t record(const shape4 &s, int axis, int method, int dtype, int int32 = 1,
                    int last = 0, int values = 0) {
    qk_api_arg_t r = {};
    r.input_global_addr = kIn;
    r.index_global_addr = kIdx;
    r.value_global_addr = kVal;
    r.n = s[0], r.c = s[1], r.h = s[2], r.w = s[3];
    r.axis = axis;
    r.method = method;
    r.index_is_int32 = int32;
    r.select_last = last;
    r.need_values = values;
    r.dtype = dtype;
    return r;
}

// Guards the outputs, posts the record and returns what it printed.
std::string post(const qk_api_arg_t &r) {
    // The count is that of the whole input, which is at least the number of results on any axis,
    // so the words just past the results are guarded too. Shapes with negative or huge extents
    // must not come through here, because this product would wrap; the refusal tests post their
    // records directly.
    const size_t n = (size_t)r.n * r.c * r.h * r.w + 64;
    write_global(kIdx, std::vector<uint32_t>(n, kGuard));
    write_global(kVal, std::vector<uint32_t>(n, kGuard));
    testing::internal::CaptureStdout();
    const int32_t ret = qk_host_request(0, QK_API_ID_ARG, &r, sizeof(r));
    // The capture is ended before the return code is checked, so a failing request still gives
    // stdout back to the test.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, 0);
    return out;
}

// Gives whole numbers from -range to range; a range of 3 gives the seven values -3 to 3. The
// remainder is cast to int before the subtraction, since an unsigned difference would wrap for the
// negative half. The fixed seed makes each run repeatable.
std::vector<double> random_values(size_t n, uint32_t seed, int range) {
    std::mt19937 rng(seed);
    std::vector<double> x(n);
    // Few distinct values, so ties are common.
    for (double &v : x) v = (double)((int)(rng() % (2 * range + 1)) - range);
    return x;
}

// The scale has to be positive so that the order of the values, and with it the reference indices
// found on the unscaled data, stays the same. Halves of small integers are exact in float, so
// results can be compared without a tolerance.
std::vector<float> as_f32(const std::vector<double> &x, double scale = 0.5) {
    std::vector<float> f(x.size());
    for (size_t i = 0; i < x.size(); i++) f[i] = (float)(x[i] * scale);
    return f;
}

// Checks the eight words after the results as well, so the caller must have guarded them
// beforehand. With int32 false the index is expected as the bits of a float. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void expect_indices(const std::vector<int32_t> &want, bool int32) {
    const std::vector<uint32_t> got = read_back<uint32_t>(kIdx, want.size() + 8);
    for (size_t i = 0; i < want.size(); i++) {
        if (int32) {
            ASSERT_EQ((int32_t)got[i], want[i]) << i;
        } else {
            float f;
            memcpy(&f, &got[i], 4);
            ASSERT_EQ(f, (float)want[i]) << i;
        }
    }
    for (size_t i = want.size(); i < want.size() + 8; i++) ASSERT_EQ(got[i], kGuard) << i;
}

// ---- the test kernel ----------------------------------------------------------------------

struct kernel_args {
    // The record travels as raw bytes and is copied back in arg_kernel, so it must stay a plain
    // struct without pointers. The dtype follows the entry chosen by adaptor: QK_DTYPE values for
    // api_arg_global, data_type_t values for nodechip_arg_Nd.
    int32_t adaptor;  // 0: nodechip_arg_Nd, 1: api_arg_global
    int32_t dims, axis, method, int32, last, values, dtype;
    int32_t shape[8];
};

void arg_kernel(const void *record) {
    kernel_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    if (a.adaptor) {
        tensor_spec_t in = {}, out[2] = {};
        in.addr = kIn;
        in.dtype = a.dtype;
        in.dims = a.dims;
        // The size is that of the destination, so the shape array in kernel_args must be at least
        // as large as the one in tensor_spec_t.
        memcpy(in.shape, a.shape, sizeof(in.shape));
        out[0].addr = kIdx;
        out[1].addr = kVal;
        const arg_common_spec_t p = {a.axis, a.method, a.int32, a.last, a.values};
        api_arg_global(&in, out, &p);
    } else {
        nodechip_arg_Nd(kIn, kIdx, kVal, a.shape, a.dims, a.axis, a.method, a.int32, a.last,
                        a.values, (data_type_t)a.dtype);
    }
    tpu_poll();
}

class ArgE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, arg_kernel); }
    // Each test gets a freshly opened device with 65536 guard words at both outputs, so tests that
    // go through the kernel instead of post also start from a known pattern.
    void SetUp() override {
        ASSERT_EQ(qk_host_open(0, kMem), 0);
        write_global(kIdx, std::vector<uint32_t>(1 << 16, kGuard));
        write_global(kVal, std::vector<uint32_t>(1 << 16, kGuard));
    }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
};

// ---- ties, the trivial axis and integer values ------------------------------------------

TEST_F(ArgE2E, TieBreakPicksTheFirstOrTheLast) {
    // Along W: equal maxima at 2 and 5, equal minima at 1 and 6.
    const std::vector<float> row = {0, -4, 9, 3, 1, 9, -4, 2};
    // One copy of the row for each of the 2 * 3 * 1 lines along W, so all six results must agree.
    std::vector<float> x;
    for (int r = 0; r < 6; r++) x.insert(x.end(), row.begin(), row.end());
    write_global(kIn, x);
    struct tie_case {
        int method, last, want;
    };
    for (const tie_case k : {tie_case{0, 0, 2}, tie_case{0, 1, 5}, tie_case{1, 0, 1},
                             tie_case{1, 1, 6}}) {
        post(record({2, 3, 1, 8}, 3, k.method, QK_DTYPE_FP32, 1, k.last, 1));
        expect_indices(std::vector<int32_t>(6, k.want), true);
        const std::vector<float> v = read_back<float>(kVal, 6);
        for (float f : v) EXPECT_EQ(f, k.method == 0 ? 9.0f : -4.0f);
    }
}

// With extent 1 the output has as many elements as the input, 24 here, and the values must be the
// input bit for bit in order. Zero has the same bits as int32 and as float, so both index formats
// expect the same words.
TEST_F(ArgE2E, AxisOfExtentOneWritesZerosAndCopiesTheInput) {
    const std::vector<float> x = as_f32(random_values(24, 3, 50));
    write_global(kIn, x);
    for (int int32 : {1, 0}) {
        write_global(kIdx, std::vector<uint32_t>(32, kGuard));
        post(record({2, 3, 1, 4}, 2, 0, QK_DTYPE_FP32, int32, 0, 1));
        expect_indices(std::vector<int32_t>(24, 0), int32 != 0);
        EXPECT_EQ(read_back<float>(kVal, 24), x);
    }
}

TEST_F(ArgE2E, Int8ValuesAreTheExtremes) {
    const shape4 s = {2, 5, 3, 7};
    const std::vector<double> x = random_values(210, 4, 120);
    std::vector<int8_t> b(x.size());
    // The range of 120 fits int8, so the cast loses nothing and the reference can run on x itself.
    for (size_t i = 0; i < x.size(); i++) b[i] = (int8_t)x[i];
    write_global(kIn, b);
    for (int axis = 0; axis < 4; axis++) {
        for (int method : {0, 1}) {
            const arg_ref r = reference(x, s, axis, method, false);
            post(record(s, axis, method, QK_DTYPE_INT8, 1, 0, 1));
            expect_indices(r.index, true);
            // The values keep the input type and are packed one byte each; over axis 0 that is 5 *
            // 3 * 7 = 105 bytes.
            const std::vector<int8_t> v = read_back<int8_t>(kVal, r.value.size());
            for (size_t i = 0; i < v.size(); i++)
                ASSERT_EQ(v[i], (int8_t)r.value[i]) << axis << " " << method << " " << i;
        }
    }
}

// ---- every axis and type against the plain reference -----------------------------------

TEST_F(ArgE2E, EveryAxisMatchesTheReference) {
    // The four extents all differ, so taking the wrong axis changes the number or the layout of
    // the results.
    const shape4 s = {3, 5, 7, 11};
    const size_t n = 3 * 5 * 7 * 11;
    std::mt19937 rng(43);
    std::vector<double> x(n);
    // Exact in every float type below.
    for (double &v : x) v = (double)(int)(rng() % 20001) - 10000.0;
    struct type_case {
        int dtype;
        double scale;
    };
    for (const type_case t : {type_case{QK_DTYPE_FP32, 0.25}, type_case{QK_DTYPE_FP16, 1.0 / 64},
                              type_case{QK_DTYPE_UINT8, 0.0}}) {
        // Holds the numbers the device really sees after the conversion to each type. The
        // reference must run on these, because truncation and byte wrapping create ties and orders
        // that x does not have.
        std::vector<double> xs(n);
        if (t.dtype == QK_DTYPE_FP32) {
            for (size_t i = 0; i < n; i++) xs[i] = x[i] * t.scale;
            write_global(kIn, as_f32(x, t.scale));
        } else if (t.dtype == QK_DTYPE_FP16) {
            // Integers up to 156 in half precision: bits from the plain formula.
            std::vector<uint16_t> h(n);
            for (size_t i = 0; i < n; i++) {
                // The cast drops the fraction: 10000 / 64 = 156.25 becomes 156, and everything
                // strictly between -64 and 64 becomes 0, which adds ties.
                const int v = (int)(x[i] * t.scale);
                xs[i] = v;
                uint16_t bits = 0;
                // Zero has to skip the formula, which would give it exponent 15 and so encode 1.0.
                if (v != 0) {
                    const int a = v < 0 ? -v : v;
                    // The position of the highest set bit. For v = -5, a is 5 and e is 2; the
                    // fraction is (5 << 8) & 0x3ff = 0x100, the exponent field 17 << 10 = 0x4400,
                    // and with the sign the result is 0xc500. The largest a, 156, gives e = 7, so
                    // the shift by 10 - e stays positive.
                    int e = 0;
                    while ((a >> (e + 1)) != 0) e++;
                    const uint32_t frac = ((uint32_t)a << (10 - e)) & 0x3ffu;
                    bits = (uint16_t)((v < 0 ? 0x8000u : 0u) | ((uint32_t)(e + 15) << 10) | frac);
                }
                h[i] = bits;
            }
            write_global(kIn, h);
        } else {
            std::vector<uint8_t> u(n);
            for (size_t i = 0; i < n; i++) {
                // Keeps the low byte, so the order differs from that of x: -1 becomes 255 and
                // -10000 becomes 240.
                u[i] = (uint8_t)((int)x[i] & 0xff);
                xs[i] = u[i];
            }
            write_global(kIn, u);
        }
        for (int axis = 0; axis < 4; axis++)
            for (int method : {0, 1})
                for (int last : {0, 1}) {
                    SCOPED_TRACE(testing::Message() << "dtype " << t.dtype << " axis " << axis
                                                    << " method " << method << " last " << last);
                    const arg_ref r = reference(xs, s, axis, method, last != 0);
                    // The index format follows last: searches for the first extreme return float
                    // indices, those for the last return int32. That covers both formats without
                    // another loop.
                    post(record(s, axis, method, t.dtype, last, last, 0));
                    expect_indices(r.index, last != 0);
                }
    }
}

// ---- tiling --------------------------------------------------------------------------------

TEST_F(ArgE2E, TilingLinesAndResults) {
    // The line is the exact tiling print expected for the shape, and tiles is the number of tiles
    // that must follow from it.
    struct tiling_case {
        shape4 s;
        int axis, values;
        const char *line;
        uint32_t tiles;
    };
    // With an inner product above 1, hslice is the whole axis and wslice the inner width of a
    // tile: 50 in steps of 16 makes 4 tiles, 70000 in steps of 8192 makes 9, and 32768 in steps of
    // 1280 makes 26. Over W the inner product is 1, and the axis extent moves to wslice with
    // hslice 1, as in the fourth case.
    const tiling_case cases[] = {
        {{1, 1000, 1, 50}, 1, 0, "[DBG] kslice: 1, hslice: 1000, wslice: 16\n", 4},
        {{2, 1, 1, 70000}, 0, 0, "[DBG] kslice: 1, hslice: 2, wslice: 8192\n", 9},
        {{8, 16, 32, 64}, 0, 1, "[DBG] kslice: 1, hslice: 8, wslice: 1280\n", 26},
        {{4, 3, 200, 300}, 3, 1, "[DBG] kslice: 19, hslice: 1, wslice: 300\n", 2},
        {{1, 2, 3, 20}, 2, 1, "[DBG] kslice: 1, hslice: 3, wslice: 20\n", 1},
        {{70, 100, 3, 2}, 2, 1, "[DBG] kslice: 110, hslice: 3, wslice: 2\n", 1},
    };
    uint32_t bd_exchanged = 0, bd_direct = 0;
    uint32_t seed = 100;
    for (const tiling_case &k : cases) {
        SCOPED_TRACE(k.line);
        const size_t n = qk_test::element_count(k.s);
        const std::vector<double> x = random_values(n, seed++, 1000);
        write_global(kIn, as_f32(x));
        const arg_ref r = reference(x, k.s, k.axis, 0, false);
        write_global(kIdx, std::vector<uint32_t>(r.index.size() + 8, kGuard));
        const std::string out = post(record(k.s, k.axis, 0, QK_DTYPE_FP32, 1, 0, k.values));
        // The whole output is compared, so an extra or missing line fails as well as a changed
        // slice.
        EXPECT_EQ(out, std::string("QK_API_ID_ARG: qk_api_arg\n") + k.line + "exit api_route\n");
        // Each tile is one load and one store per output.
        cmd_id_node ids = {};
        tpu_get_id_node(&ids);
        // The third case, for example, has 26 tiles with values and so needs 26 * 3 = 78 commands.
        // The ids are read straight after the request, before another one can change them.
        EXPECT_EQ(ids.gdma_cmd_id, k.tiles * (2u + (uint32_t)k.values));
        // The extents 20 and 70 serve as keys for the two single-tile cases compared after the
        // loop. Both search an axis of extent 3 and ask for values, so a new case must not reuse
        // these extents in the same positions.
        if (k.s[3] == 20) bd_exchanged = ids.bd_cmd_id;
        if (k.s[0] == 70) bd_direct = ids.bd_cmd_id;
        expect_indices(r.index, true);
        if (k.values) {
            const std::vector<float> v = read_back<float>(kVal, r.value.size());
            for (size_t i = 0; i < v.size(); i++) ASSERT_EQ(v[i], (float)(r.value[i] * 0.5)) << i;
        }
    }
    // One tile each: the narrow outer extent is exchanged into the lanes and
    // back, the indices and the values (three exchanges); the wide one is not.
    EXPECT_EQ(bd_exchanged, bd_direct + 3);
}

// Tiles divide the other extents but keep the searched axis whole, so an axis of 100000 floats has
// no valid tiling. Throughout these tests a failed assert is expected to exit with 255 and a
// refused request with 233.
TEST_F(ArgE2E, WholeAxisBeyondOneTileIsRefused) {
    const qk_api_arg_t r = record({1, 1, 1, 100000}, 3, 0, QK_DTYPE_FP32);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_ARG, &r, sizeof(r))),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, "nontrivial_arg_parallel_v2", "info.is_valid"));
}

// ---- N dimensions and the adaptor through the test kernel ---------------------------------

kernel_args kernel_of(int adaptor, const std::vector<int> &shape, int axis, int values) {
    // The zeroed fields leave method at 0, a search for the maximum, and last at 0, the first one.
    // Extents past the eighth are not copied, though dims still counts them.
    kernel_args a = {};
    a.adaptor = adaptor;
    a.dims = (int32_t)shape.size();
    for (size_t i = 0; i < shape.size() && i < 8; i++) a.shape[i] = shape[i];
    a.axis = axis;
    a.int32 = 1;
    a.values = values;
    a.dtype = adaptor ? (int32_t)QK_DTYPE_FP32 : (int32_t)DT_FP32;
    return a;
}

TEST_F(ArgE2E, NdFoldsOntoFourAxes) {
    const std::vector<double> x = random_values(120, 9, 30);
    write_global(kIn, as_f32(x));
    struct fold_case {
        int axis;
        shape4 as;
        int as_axis;
        const char *line;
    };
    // The 4-d shape is what {2, 3, 4, 5} folds to. Over axis 1 the outer part is 2, the axis 3 and
    // the inner part 4 * 5 = 20; over axis 3 the outer part is 2 * 3 * 4 = 24 and the inner part
    // 1. Folding keeps the flat order, so the same x serves the reference.
    const fold_case cases[] = {
        {1, {1, 2, 3, 20}, 2, "[DBG] kslice: 1, hslice: 3, wslice: 20\n"},
        {3, {1, 24, 1, 5}, 3, "[DBG] kslice: 1, hslice: 1, wslice: 5\n"},
    };
    for (const fold_case &k : cases) {
        const arg_ref r = reference(x, k.as, k.as_axis, 0, false);
        // Needed before each run, since this path does not go through post. The first case writes
        // 40 indices and the second only 24, so without new guards the check past the end would
        // meet old results.
        write_global(kIdx, std::vector<uint32_t>(128, kGuard));
        testing::internal::CaptureStdout();
        ASSERT_EQ(qk_test::kernel_request(kKernel, kernel_of(0, {2, 3, 4, 5}, k.axis, 0)), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(k.line), std::string::npos) << out;
        expect_indices(r.index, true);
    }
}

// The 3-d shape {4, 6, 5} and the 4-d shape {4, 6, 1, 5} describe the same search over axis 1, so
// both entries must leave identical words, including the eight guards after the 20 results.
TEST_F(ArgE2E, AdaptorGivesTheRequestBytes) {
    const std::vector<double> x = random_values(4 * 6 * 5, 10, 40);
    write_global(kIn, as_f32(x));
    post(record({4, 6, 1, 5}, 1, 0, QK_DTYPE_FP32, 1, 0, 1));
    const std::vector<uint32_t> idx = read_back<uint32_t>(kIdx, 28);
    const std::vector<uint32_t> val = read_back<uint32_t>(kVal, 28);
    EXPECT_EQ(idx[20], kGuard);
    // Restoring the guards keeps the second run from passing on results left by the first.
    write_global(kIdx, std::vector<uint32_t>(28, kGuard));
    write_global(kVal, std::vector<uint32_t>(28, kGuard));
    ASSERT_EQ(qk_test::kernel_request(kKernel, kernel_of(1, {4, 6, 5}, 1, 1)), 0);
    EXPECT_EQ(read_back<uint32_t>(kIdx, 28), idx);
    EXPECT_EQ(read_back<uint32_t>(kVal, 28), val);
}

// ---- refusals ------------------------------------------------------------------------------

TEST_F(ArgE2E, Refusals) {
    const qk_api_arg_t ok = record({1, 2, 3, 4}, 3, 0, QK_DTYPE_FP32);
    // The record itself is valid and only the size passed with it is wrong, so the size check is
    // what must refuse it.
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_ARG, &ok, 60)),
                ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_arg_parallel", "qk_api_arg",
                                    std::to_string(QK_API_ARG_SIZE_LINE),
                                    "size == sizeof(qk_api_arg_t)")
                    .substr(1));
    struct refusal {
        qk_api_arg_t r;
        const char *func, *expr;
    };
    // Each copy changes one field of the valid record, so the expected condition is the only one
    // it breaks. The copy named int32 has an input type of QK_DTYPE_INT32; its index format is
    // unchanged.
    qk_api_arg_t axis4 = ok, method2 = ok, int32 = ok, negative = ok;
    axis4.axis = 4;
    method2.method = 2;
    int32.dtype = QK_DTYPE_INT32;
    negative.c = -2;
    const refusal cases[] = {
        {axis4, "nodechip_arg_4d", "0 <= axis && axis < 4"},
        {method2, "nodechip_arg_4d", "method == 0 || method == 1"},
        {int32, "nodechip_arg_4d",
         "dtype == DT_FP32 || dtype == DT_FP16 || dtype == DT_BFP16 || dtype == DT_INT8 || "
         "dtype == DT_UINT8"},
        {negative, "nodechip_arg_4d", "n >= 0 && c >= 0 && h >= 0 && w >= 0"},
    };
    for (const refusal &k : cases)
        EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_ARG, &k.r, sizeof(k.r))),
                    ::testing::ExitedWithCode(255),
                    qk_test::assert_re(kLayer, k.func, "[0-9]+", k.expr, "none.").substr(1))
            << k.expr;
    // This type is refused already in tpu_type_convert, whereas QK_DTYPE_INT32 above passes the
    // conversion and is turned down by the type list of nodechip_arg_4d.
    qk_api_arg_t bad_type = ok;
    bad_type.dtype = 11;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_ARG, &bad_type, sizeof(bad_type))),
                ::testing::ExitedWithCode(233),
                qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0")
                    .substr(1));
}

TEST_F(ArgE2E, ExtentProductsPastTheIntRangeAreRefused) {
    // Products of three extents of up to 2^31 - 1 pass even the int64 range.
    struct refusal {
        shape4 shape;
        int axis;
        const char *expr;
    };
    const int M = 2147483647;
    // The first case overflows the inner product and the second the outer one. In the third both
    // products are exactly 2147483647 and pass their checks, so the later check on count has to
    // refuse it.
    const refusal cases[] = {
        {{2, M, M, M}, 0, "inner_num <= (2147483647)"},
        {{M, M, M, 2}, 3, "outer_num <= (2147483647)"},
        {{M, M, M, 1}, 1, "count <= (2147483647)"},
    };
    for (const refusal &c : cases) {
        const qk_api_arg_t r = record(c.shape, c.axis, 0, QK_DTYPE_FP32);
        EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_ARG, &r, sizeof(r))),
                    ::testing::ExitedWithCode(233),
                    qk_test::layer_request_re(kLayer, "nontrivial_arg_parallel_v2", c.expr))
            << c.expr;
    }
}

// The two entries have different limits: nodechip_arg_Nd takes at most 7 dimensions and is given
// 8, while api_arg_global takes up to 8 and is given 9.
TEST_F(ArgE2E, NdAndAdaptorRefusals) {
    tpu_register_kernel_func(kKernel, arg_kernel);
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel,
                                                 kernel_of(0, {1, 1, 1, 1, 1, 1, 1, 2}, 7, 0))),
                ::testing::ExitedWithCode(255),
                qk_test::assert_re(kLayer, "nodechip_arg_Nd", "[0-9]+", "0 < dims && dims < 8",
                                   "none.")
                    .substr(1));
    kernel_args a = kernel_of(1, {2, 3}, 0, 0);
    // Only the count is set out of range; the shape array keeps its eight entries, so the record
    // itself stays well formed.
    a.dims = 9;
    EXPECT_EXIT(QK_DEATH(qk_test::kernel_request(kKernel, a)), ::testing::ExitedWithCode(255),
                qk_test::assert_re(kLayer, "api_arg_global", "[0-9]+", "dims <= 8", "none.")
                    .substr(1));
}

}  // namespace

}  // namespace host_arg_end_to_end_test
