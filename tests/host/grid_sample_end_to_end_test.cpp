// Grid sample end to end: the host runtime posts the grid-sample request
// (id 68), the firmware routes it, the engine threads build the index table
// in L2 SRAM and gather, and the host reads global memory back and compares
// it with a plain single-precision reference written here.
// labels: memory
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_grid_sample.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

namespace host_grid_sample_end_to_end_test {

namespace {

// Checks nearest-neighbour grid sampling exactly against a host reference. A case fixes shapes and
// modes; the fixture's run writes input, grid and guard bytes, posts the record and returns the
// output, while the reference turns the same grid into flat plane indices and copies elements
// through them. One test also compares those indices with the table left in L2 SRAM, which
// therefore has to be read before another request. The remaining tests cover hand-worked points,
// unusual float bits, requests that issue nothing with the assertion switch off, and requests that
// end the process.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kGrid = G + (16u << 20), kOut = G + (32u << 20);
constexpr uint64_t kL2 = 0x10000000;
constexpr uint64_t kGuard = 64;
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_grid_sample";
constexpr const char *kLayer = "nodechip_grid_sample";

// ---- reference ---------------------------------------------------------------------------

// Pixel coordinate of grid value g on an axis of extent S, padded, rounded
// half away from zero; -1 when outside the axis.
int ref_coord(float g, int S, bool ac, int padding) {
    // The steps stay in float, one operation per statement. Results are compared exactly, so a
    // coordinate near a half, worked out in another precision, could round to a different pixel.
    const float s = (float)S;
    float p = g + 1.0f;
    // Aligned corners map -1 and 1 to the centres of the first and last pixel, 0 and S - 1.
    // Otherwise they map to the outer edges, -0.5 and S - 0.5. With S = 4, g = 0 gives 1.5 either
    // way.
    if (ac) {
        p = p * ((s - 1.0f) * 0.5f);
    } else {
        p = p * (s * 0.5f);
        p = p - 0.5f;
    }
    float lo = 0.0f, hi = s - 1.0f;
    // Zero padding must still tell outside from inside, so the limits lie beyond the axis: -2 and
    // S + 1 both end as -1. Clamping at all keeps huge coordinates within the range of int for the
    // cast below. Padding 1 keeps the limits 0 and S - 1 and so takes the nearest edge pixel.
    if (padding == 0) {
        lo = -2.0f;
        hi = s + 1.0f;
    } else if (padding == 2) {
        const float span = ac ? s - 1.0f : s;
        // A single aligned pixel has span 0, and the division below would be by zero; whatever the
        // grid value, pixel 0 is taken.
        if (ac && S == 1) {
            p = 0.0f;
        } else {
            // Reflection folds with period 2 * span. For p = 4.2 and S = 4, unaligned: t = 4.7,
            // nothing is subtracted as 4.7 / 8 floors to 0, then |4.7 - 4| = 0.7 and p = 3.5 - 0.7
            // = 2.8, pixel 3. For p = -1.3: t = 0.8, |0.8 - 4| = 3.2 and p = 0.3, pixel 0.
            float t = std::fabs(ac ? p : p + 0.5f);
            float q = std::floor(t / (2.0f * span));
            q = q * (2.0f * span);
            t = t - q;
            t = t - span;
            t = std::fabs(t);
            p = (ac ? s - 1.0f : s - 0.5f) - t;
        }
    }
    // fmax returns the other operand when one is NaN, so a NaN coordinate becomes lo and the cast
    // stays defined.
    p = std::fmin(std::fmax(p, lo), hi);
    // The rounding decides at the border: -0.5 becomes -1 and is outside, while -0.4 becomes 0 and
    // is inside.
    const int r = (int)std::round(p);
    return r >= 0 && r < S ? r : -1;
}

// The first factor is widened to size_t so that the products are not formed in int. positions
// leaves out the channels because the channels of a batch item are all sampled at the same points.
struct grid_case {
    int n, c, ih, iw, oh, ow;
    int ac, padding;
    size_t in_count() const { return (size_t)n * c * ih * iw; }
    size_t out_count() const { return (size_t)n * c * oh * ow; }
    size_t positions() const { return (size_t)n * oh * ow; }
};

// The flat source index of every position, -1 - iw outside the plane.
std::vector<int32_t> ref_indices(const grid_case &k, const std::vector<float> &grid) {
    std::vector<int32_t> idx(k.positions());
    for (size_t p = 0; p < idx.size(); p++) {
        // Grid values come in pairs, the one along the width first. The index counts within one
        // plane, without batch or channel: for iw = 7, x = 3 and y = 2 it is 17.
        const int x = ref_coord(grid[2 * p], k.iw, k.ac != 0, k.padding);
        const int y = ref_coord(grid[2 * p + 1], k.ih, k.ac != 0, k.padding);
        // The fill value is y * iw + x with both at -1, and one coordinate outside is enough to
        // get it. The exact number matters, since the table in L2 SRAM is compared with this
        // vector.
        idx[p] = x >= 0 && y >= 0 ? y * k.iw + x : -1 - k.iw;
    }
    return idx;
}

std::vector<uint8_t> ref_sample(const grid_case &k, const std::vector<float> &grid,
                                const std::vector<uint8_t> &in, size_t es) {
    const std::vector<int32_t> idx = ref_indices(k, grid);
    // Elements move as es raw bytes, so one reference serves types of any size. The zeroed vector
    // supplies the result for positions outside the plane, which the loop skips.
    std::vector<uint8_t> out(k.out_count() * es, 0);
    const size_t ohw = (size_t)k.oh * k.ow, ihw = (size_t)k.ih * k.iw;
    for (int b = 0; b < k.n; b++)
        for (int ch = 0; ch < k.c; ch++)
            for (size_t p = 0; p < ohw; p++) {
                const int32_t i = idx[b * ohw + p];
                if (i < 0) continue;
                memcpy(&out[(((size_t)b * k.c + ch) * ohw + p) * es],
                       &in[(((size_t)b * k.c + ch) * ihw + (size_t)i) * es], es);
            }
    return out;
}

// ---- the request -------------------------------------------------------------------------

qk_api_grid_sample_t record_of(const grid_case &k, int api_type) {
    qk_api_grid_sample_t r = {};
    r.input_global_addr = kIn;
    r.grid_global_addr = kGrid;
    r.output_global_addr = kOut;
    r.input_n = k.n;
    r.input_c = k.c;
    r.input_h = k.ih;
    r.input_w = k.iw;
    r.output_h = k.oh;
    r.output_w = k.ow;
    r.align_corners = k.ac;
    r.interp_mode = GridSampleNearest;
    r.padding_mode = k.padding;
    r.dtype = api_type;
    return r;
}

using qk_test::get_global;
using qk_test::put_global;

class GridSampleE2E : public qk_test::NodeTest<kMem> {
protected:
    // Posts the request over in and grid with guards around the output;
    // returns the output bytes.
    std::vector<uint8_t> run(const grid_case &k, const std::vector<float> &grid,
                             const std::vector<uint8_t> &in, size_t es, int api_type) {
        put_global(kIn, in);
        put_global(kGrid, grid);
        const size_t bytes = k.out_count() * es;
        // The guard goes down before the request and covers the output area as well as 64 bytes on
        // either side, so output bytes the layer does not write hold the guard pattern instead of
        // an earlier result.
        qk_test::guard_global(kOut - kGuard, bytes + 2 * kGuard);
        const qk_api_grid_sample_t r = record_of(k, api_type);
        EXPECT_EQ(qk_host_request(0, QK_API_ID_GRID_SAMPLE, &r, sizeof(r)), 0);
        EXPECT_TRUE(qk_test::guarded_global(kOut - kGuard, kGuard));
        EXPECT_TRUE(qk_test::guarded_global(kOut + bytes, kGuard));
        return get_global<uint8_t>(kOut, bytes);
    }
};

std::vector<uint8_t> bytes_of(const std::vector<float> &v) {
    std::vector<uint8_t> b(v.size() * 4);
    memcpy(b.data(), v.data(), b.size());
    return b;
}

// Distinct FP32 input values 1, 2, 3, ...: every output names its source.
std::vector<float> counting(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (float)(i + 1);
    return v;
}

std::vector<float> random_grid(size_t positions, float lim, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(-lim, lim);
    std::vector<float> v(2 * positions);
    for (float &x : v) x = d(g);
    return v;
}

// ---- cases -------------------------------------------------------------------------------

TEST_F(GridSampleE2E, NamedPoints) {
    struct point_case {
        const char *name;
        int iw, ac, padding;
        float gx;
        float expect;  // the sampled value: column + 1, or 0
    };
    // The input is one row of columns 1, 2, ...; gy = 0 is row 0.
    const auto from_pixel = [](float p, int S) { return (p + 0.5f) / (S * 0.5f) - 1.0f; };
    // from_pixel inverts the unaligned mapping: pixel 4.2 of 4 is grid value 4.7 / 2 - 1 = 1.35.
    // Expected values are literals, independent of ref_coord. At corner -1 the coordinate is -0.5,
    // outside for zeros but clamped to column 0 for border; the aligned centre is 1.5, which
    // rounds to column 2, value 3.
    const point_case cases[] = {
        {"zeros, corner -1", 4, 0, 0, -1.0f, 0.0f},
        {"border, corner -1", 4, 0, 1, -1.0f, 1.0f},
        {"aligned corners, centre", 4, 1, 0, 0.0f, 3.0f},
        {"reflection of 4.2", 4, 0, 2, from_pixel(4.2f, 4), 4.0f},
        {"reflection of -1.3", 4, 0, 2, from_pixel(-1.3f, 4), 1.0f},
        {"reflection, width 1, aligned, 0.7", 1, 1, 2, 0.7f, 1.0f},
        {"reflection, width 1, aligned, -3", 1, 1, 2, -3.0f, 1.0f},
        {"reflection, width 1, aligned, 5", 1, 1, 2, 5.0f, 1.0f},
    };
    for (const point_case &c : cases) {
        const grid_case k = {1, 1, 1, c.iw, 1, 1, c.ac, c.padding};
        const std::vector<uint8_t> out =
            run(k, {c.gx, 0.0f}, bytes_of(counting(c.iw)), 4, QK_DTYPE_FP32);
        float v;
        memcpy(&v, out.data(), 4);
        EXPECT_EQ(v, c.expect) << c.name;
    }
}

TEST_F(GridSampleE2E, RandomGridsMatchTheReference) {
    // The last two members of each shape are overwritten by the loops. Two of the shapes have an
    // axis of extent 1, where the aligned span becomes 0.
    const grid_case shapes[] = {{2, 3, 5, 7, 4, 6, 0, 0}, {1, 70, 3, 9, 5, 13, 0, 0},
                                {3, 2, 8, 1, 2, 3, 0, 0}, {1, 1, 1, 1, 7, 9, 0, 0}};
    for (const grid_case &s : shapes)
        for (int ac = 0; ac < 2; ac++)
            for (int padding = 0; padding < 3; padding++) {
                grid_case k = s;
                k.ac = ac;
                k.padding = padding;
                const std::vector<float> grid =
                    random_grid(k.positions(), 1.6f, (uint32_t)(k.iw * 31 + ac * 7 + padding));
                const std::vector<uint8_t> in = bytes_of(counting(k.in_count()));
                EXPECT_EQ(run(k, grid, in, 4, QK_DTYPE_FP32), ref_sample(k, grid, in, 4))
                    << k.n << "x" << k.c << "x" << k.ih << "x" << k.iw << " ac " << ac
                    << " padding " << padding;
            }
}

TEST_F(GridSampleE2E, IntegerTypesArriveUnchanged) {
    struct type_case {
        int api;
        size_t es;
    };
    for (const type_case t : {type_case{QK_DTYPE_INT8, 1}, type_case{QK_DTYPE_UINT16, 2},
                              type_case{QK_DTYPE_INT32, 4}}) {
        // Border padding keeps all points in the plane, so no output byte is a fill value and each
        // one shows whether its element passed through bit for bit.
        const grid_case k = {2, 5, 6, 5, 3, 4, 1, 1};
        const std::vector<float> grid = random_grid(k.positions(), 1.0f, 5);
        const std::vector<uint8_t> in = qk_test::random_elements(k.in_count(), t.es, 9);
        EXPECT_EQ(run(k, grid, in, t.es, t.api), ref_sample(k, grid, in, t.es)) << t.api;
    }
}

// 65536 positions take three steps of 32767, 32767 and 2; the table of all
// of them stays at the start of L2 SRAM.
TEST_F(GridSampleE2E, LargeOutputBuildsTheWholeTable) {
    const grid_case k = {1, 2, 9, 11, 256, 256, 0, 2};
    const std::vector<float> grid = random_grid(k.positions(), 2.5f, 77);
    const std::vector<uint8_t> in = bytes_of(counting(k.in_count()));
    EXPECT_EQ(run(k, grid, in, 4, QK_DTYPE_FP32), ref_sample(k, grid, in, 4));
    std::vector<int32_t> table(k.positions());
    memcpy(table.data(), tpu_l2_sram_addr(kL2), table.size() * 4);
    EXPECT_EQ(table, ref_indices(k, grid));
    // Three grid loads, three index stores and one gather.
    EXPECT_EQ(qk_test::last_issued().gdma, 7u);
}

// Grid values of any bits end as an in-plane index or the fill value: every
// channel of a position holds 0 or the element of one common source index.
TEST_F(GridSampleE2E, AnyGridBitsStayInThePlane) {
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 3.0e38f,
                              -3.0e38f, 1.0e-40f, -0.0f, 1.0f};
    std::vector<float> grid;
    for (float a : specials)
        for (float b : specials) {
            // All pairs of the special values, 8 x 8 = 64 points, so a NaN or infinity on one axis
            // also meets ordinary values on the other.
            grid.push_back(a);
            grid.push_back(b);
        }
    const int positions = (int)(grid.size() / 2);
    for (int ac = 0; ac < 2; ac++)
        for (int padding = 0; padding < 3; padding++) {
            const grid_case k = {1, 3, 4, 5, 1, positions, ac, padding};
            const std::vector<float> in = counting(k.in_count());
            const std::vector<uint8_t> out = run(k, grid, bytes_of(in), 4, QK_DTYPE_FP32);
            std::vector<float> v(k.out_count());
            memcpy(v.data(), out.data(), out.size());
            for (int p = 0; p < positions; p++) {
                // The input counts from 1 to 60 over three planes of 20. A first channel of 7
                // names source index 6, so the other two must hold 27 and 47; a first channel of 0
                // requires 0 in both.
                const float first = v[p];
                const int src = (int)first - 1;  // index in plane 0, or -1
                ASSERT_TRUE(first == 0.0f || (src >= 0 && src < 20)) << p;
                for (int ch = 1; ch < 3; ch++)
                    EXPECT_EQ(v[ch * positions + p], first == 0.0f ? 0.0f : first + 20.0f * ch)
                        << "position " << p << " ac " << ac << " padding " << padding;
            }
        }
}

TEST_F(GridSampleE2E, SwitchOffCodesIssueNothing) {
    forbid_atomic_cmodel_assert();
    const grid_case k = {1, 1, 2, 2, 2, 2, 0, 0};
    struct off_case {
        int interp, padding;
    };
    // Each pair holds one code outside the accepted set. The request still answers 0, and the
    // counters of both engines must be 0.
    for (const off_case c : {off_case{2, 0}, off_case{0, 3}, off_case{0, -1}}) {
        qk_api_grid_sample_t r = record_of(k, QK_DTYPE_FP32);
        r.interp_mode = c.interp;
        r.padding_mode = c.padding;
        EXPECT_EQ(qk_host_request(0, QK_API_ID_GRID_SAMPLE, &r, sizeof(r)), 0);
        EXPECT_EQ(qk_test::last_issued().gdma, 0u);
        EXPECT_EQ(qk_test::last_issued().bd, 0u);
    }
}

// ---- refusals ------------------------------------------------------------------------------

void request_in_child(const qk_api_grid_sample_t &r, uint32_t size) {
    // Runs in the child process of a death test, so the node is opened here. size is separate from
    // the record to allow a short payload.
    qk_host_open(0, kMem);
    qk_host_request(0, QK_API_ID_GRID_SAMPLE, &r, size);
}

TEST(GridSampleDeathTest, RefusedRequests) {
    struct refusal {
        const char *name;
        qk_api_grid_sample_t rec;
        uint32_t size;
        int status;
        std::string re;
    };
    const grid_case k = {1, 2, 4, 4, 3, 3, 0, 0};
    const qk_api_grid_sample_t base = record_of(k, QK_DTYPE_FP32);
    std::vector<refusal> cases;
    // r returns to base before each change, so a case differs from the base request only in the
    // fields set right after.
    qk_api_grid_sample_t r = base;
    r.interp_mode = GridSampleBilinear;
    cases.push_back({"bilinear", r, 64, 255,
                     qk_test::assert_re(kPath, kLayer, "[0-9]+", "false", "not implement")
                         .substr(1)});
    r = base;
    r.padding_mode = 3;
    cases.push_back({"padding 3", r, 64, 233,
                     qk_test::request_re(kPath, "compute_index", "[0-9]+", "0").substr(1)});
    r = base;
    r.input_w = 0;
    cases.push_back({"input_w 0", r, 64, 233,
                     qk_test::request_re(kPath, kLayer, "[0-9]+",
                                         "0 < input_w && input_w <= (32767)")
                         .substr(1)});
    r = base;
    r.input_h = 32768;
    cases.push_back({"input_h 32768", r, 64, 233,
                     qk_test::request_re(kPath, kLayer, "[0-9]+",
                                         "0 < input_h && input_h <= (32767)")
                         .substr(1)});
    r = base;
    r.interp_mode = 2;
    cases.push_back({"interp 2", r, 64, 233,
                     qk_test::request_re(kPath, kLayer, "[0-9]+",
                                         "interp_mode == GridSampleBilinear || interp_mode == "
                                         "GridSampleNearest")
                         .substr(1)});
    r = base;
    r.output_h = 1;
    // 519169 positions need 2076676 bytes, one entry more than 0x1FB000 = 2076672 bytes.
    r.output_w = 0x1FB000 / 4 + 1;
    cases.push_back({"table above L2 SRAM", r, 64, 255,
                     qk_test::assert_re(kPath, kLayer, "[0-9]+",
                                        "4 * input_n * output_h * output_w <= tpu_l2_sram_size()",
                                        "index table of 2076676 bytes")
                         .substr(1)});
    r = base;
    // The 3 x 3 output needs 9 entries, 36 bytes or 0x24, so an operand at offset 0x20 still
    // shares the last entry.
    r.output_global_addr = kL2 + 32;
    cases.push_back({"output over the table", r, 64, 255,
                     qk_test::assert_re(kPath, kLayer, "[0-9]+",
                                        "no operand overlaps the index table",
                                        "the index table takes 0x10000000 to 0x10000024")
                         .substr(1)});
    r = base;
    r.grid_global_addr = kL2 + 0x20;
    cases.push_back({"grid over the table", r, 64, 255,
                     qk_test::assert_re(kPath, kLayer, "[0-9]+",
                                        "no operand overlaps the index table",
                                        "the index table takes 0x10000000 to 0x10000024")
                         .substr(1)});
    r = base;
    r.dtype = 11;
    cases.push_back({"type code 11", r, 64, 233,
                     qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0")
                         .substr(1)});
    cases.push_back({"60-byte payload", base, 60, 233,
                     qk_test::request_re("firmware_core/include/nodechip_grid_sample",
                                         "qk_api_grid_sample",
                                         std::to_string(QK_API_GRID_SAMPLE_SIZE_LINE),
                                         "size == sizeof(qk_api_grid_sample_t)")
                         .substr(1)});
    // The refusals, even that of the short payload, are expected after the line that names the
    // routed request, so that line starts each pattern.
    for (const refusal &c : cases)
        EXPECT_EXIT(QK_DEATH(request_in_child(c.rec, c.size)), testing::ExitedWithCode(c.status),
                    qk_test::re_escape("QK_API_ID_GRID_SAMPLE: qk_api_grid_sample\n") + c.re)
            << c.name;
}

// The refusals above come before any command: with the switch off a shape
// the checks would refuse issues nothing either.
TEST_F(GridSampleE2E, SwitchOffShapesIssueNothing) {
    forbid_atomic_cmodel_assert();
    grid_case k = {1, 1, 2, 0, 2, 2, 0, 0};
    const qk_api_grid_sample_t r = record_of(k, QK_DTYPE_FP32);
    EXPECT_EQ(qk_host_request(0, QK_API_ID_GRID_SAMPLE, &r, sizeof(r)), 0);
    EXPECT_EQ(qk_test::last_issued().gdma, 0u);
    EXPECT_EQ(qk_test::last_issued().bd, 0u);
}

}  // namespace

}  // namespace host_grid_sample_end_to_end_test
