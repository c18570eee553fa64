// The int8 pooling request end to end: the host runtime posts id 9 through
// the ring, the firmware routes it, the int8 layer slices and pools on the
// engine threads, and the host compares the planes with a plain window loop
// written here (pads, the ceil rule, the divisor table of the pooling
// instruction rounded half up). Also the split's choices, the whole-plane
// road, the record's field order and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_pooling.h"
#include "nodechip_pooling_fix8b_parallel.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"

namespace host_pooling_fix8b_request_test {

namespace {

// The output starts 32 MiB after the input, halfway through the fixture's 64 MiB. The largest
// input below is two planes of 1000 x 1000 bytes, so the two areas do not overlap.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (32ull << 20);
constexpr uint8_t kGuard = 0xee;

using qk_test::read_back;
using qk_test::write_global;

// The cases fill this by position, so the field order is part of each initialiser below: shape,
// window, pads (top, bottom, left, right), strides, ceil mode.
struct geom {
    int n, c, h, w, kh, kw, pt, pb, pl, pr, sh, sw, ceil;
    // The output extent by the ceil rule, counted plainly.
    static int out(int in, int k, int p0, int p1, int s, int ceil) {
        // s must be positive: with 0 the loop would not end and the remainder below would divide
        // by zero.
        int o = 0;
        while ((int64_t)o * s + k <= in + p0 + p1) o++;  // windows inside the padded input
        // Elements left past the last whole window allow one extra window. Mode 1 takes it
        // whenever there is a rest, mode 2 only if it starts before the trailing pad. With in 31,
        // k 7, pads 2 and 0, stride 4: 7 windows fit in 33, 2 elements remain, and 7 x 4 = 28 < 33
        // makes it 8.
        const bool rest = (in + p0 + p1 - k) % s != 0;
        if (rest && (ceil == 1 || (ceil == 2 && o * s < in + p0))) o++;
        return o;
    }
    int oh() const { return out(h, kh, pt, pb, sh, ceil); }
    int ow() const { return out(w, kw, pl, pr, sw, ceil); }
    size_t in_count() const { return (size_t)n * c * h * w; }
    size_t out_count() const { return (size_t)n * c * oh() * ow(); }
};

// Copies the geometry without calling oh() or ow(), so RecordChecks can build records with extreme
// windows and strides that the plain int arithmetic of geom could not count.
qk_api_pooling_fix8b_parallel_t record(const geom &g, int avg, int mode, int in_dt, int out_dt) {
    qk_api_pooling_fix8b_parallel_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.n = g.n, r.c = g.c, r.h = g.h, r.w = g.w;
    r.output_h = 1000, r.output_w = 1000;  // not read
    r.kh = g.kh, r.kw = g.kw;
    r.pad_top = g.pt, r.pad_bottom = g.pb, r.pad_left = g.pl, r.pad_right = g.pr;
    r.stride_h = g.sh, r.stride_w = g.sw;
    r.is_avg_pooling = avg;
    r.avg_pooling_mode = mode;
    r.ceil_mode = g.ceil;
    r.input_dtype = in_dt;
    r.output_dtype = out_dt;
    return r;
}

struct outcome {
    std::string text;
    int32_t gdma = 0;
};

// Posts one record and returns what was printed and how many GDMA commands were recorded. Store
// commands are allowed just for the length of the request. Callers pass the address of a temporary
// record, which lives only until the calling statement ends.
outcome post(const void *rec, uint32_t size = sizeof(qk_api_pooling_fix8b_parallel_t)) {
    outcome o;
    qk_test::SwitchGuard guard;
    allow_store_cmd();
    qk_test::Recording recording(false, true);
    testing::internal::CaptureStdout();
    // A non-fatal check, because gtest's ASSERT macros need a function returning void. It also
    // means that the capture is ended even when the request fails.
    EXPECT_EQ(qk_host_request(0, QK_API_ID_POOLING_FIX8B, rec, size), 0);
    o.text = testing::internal::GetCapturedStdout();
    forbid_store_cmd();
    // Read while the recording is still in scope.
    o.gdma = recording.gdma_total;
    return o;
}

int64_t sat8(int64_t v, bool uns) {
    return uns ? std::clamp<int64_t>(v, 0, 255) : std::clamp<int64_t>(v, -128, 127);
}

// Plain int8 pooling: windows from i x stride - pad over the input elements
// inside; the maximum, or the window sum times the divisor table's
// multiplier shifted right by its exponent, rounded half up.
std::vector<int64_t> reference(const std::vector<uint8_t> &x, const geom &g, bool uns,
                               bool average) {
    // The area is the table index, so callers keep their windows small: the largest that reaches
    // this function is 7 x 7 = 49. The whole-plane test, with a million elements per window, works
    // out its own mean.
    const int area = g.kh * g.kw;
    const int64_t m = dev_table_i[area], e = dev_table_e[area];
    std::vector<int64_t> y;
    for (int p = 0; p < g.n * g.c; p++)
        for (int i = 0; i < g.oh(); i++)
            for (int j = 0; j < g.ow(); j++) {
                // Starting from the least value of the type means that a window lying wholly in
                // the padding yields -128 or 0 as its maximum, and 0 as its average.
                int64_t best = uns ? 0 : -128, sum = 0;
                for (int r = 0; r < g.kh; r++)
                    for (int q = 0; q < g.kw; q++) {
                        const int yy = i * g.sh - g.pt + r, xx = j * g.sw - g.pl + q;
                        // Padding adds nothing to the sum, but the divisor stays the full window
                        // area: pads count as zeros in an average and are ignored by the maximum.
                        if (yy < 0 || yy >= g.h || xx < 0 || xx >= g.w) continue;
                        // The planes lie one after another, rows of w bytes inside each, with n
                        // and c folded into the single index p.
                        const uint8_t b = x[((size_t)p * g.h + yy) * g.w + xx];
                        const int64_t v = uns ? b : (int8_t)b;
                        best = std::max(best, v);
                        sum += v;
                    }
                if (!average) {
                    y.push_back(best);
                } else {
                    const int64_t t = sum * m;
                    // Adding half of 2^e before the arithmetic shift sends ties upwards for both
                    // signs: with e 1, t 3 gives 4 >> 1 = 2 and t -3 gives -2 >> 1 = -1. Exponent
                    // 0 needs its own branch, as the shift by e - 1 would be negative.
                    y.push_back(sat8(e > 0 ? (t + (1ll << (e - 1))) >> e : t, uns));
                }
            }
    return y;
}

// A linear congruential generator, so a seed gives the same bytes on each run. The top byte is
// used because the low bits of such a generator repeat after very short periods.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t s = seed * 2654435761u + 1;
    for (auto &b : v) {
        s = s * 1664525u + 1013904223u;
        b = (uint8_t)(s >> 24);
    }
    return v;
}

class PoolingFix8bRequest : public qk_test::NodeE2E<kMem> {
protected:
    // Runs one geometry four times over the same input bytes, read as signed and as unsigned, for
    // maximum and average, and compares each result with reference().
    void check(const geom &g, uint32_t seed) {
        const std::vector<uint8_t> x = random_bytes(g.in_count(), seed);
        write_global(kIn, x);
        for (int dt : {QK_DTYPE_INT8, QK_DTYPE_UINT8})
            for (int avg : {0, 1}) {
                SCOPED_TRACE(testing::Message() << "dtype " << dt << " avg " << avg);
                // The fill covers the result as well as the 64 bytes after it. Values left by the
                // previous round therefore cannot pass for new output, and the tail shows a write
                // past the end.
                qk_test::guard_global(kOut, g.out_count() + 64, kGuard);
                post(&(const qk_api_pooling_fix8b_parallel_t &)record(g, avg, 0, dt, dt));
                const bool uns = dt == QK_DTYPE_UINT8;
                const std::vector<int64_t> want = reference(x, g, uns, avg);
                const std::vector<uint8_t> got = read_back<uint8_t>(kOut, want.size());
                // The bytes are widened by the output type before comparing, since reference()
                // returns signed 64-bit values: byte 0xff is 255 or -1 depending on the type.
                for (size_t i = 0; i < want.size(); i++)
                    ASSERT_EQ(uns ? (int64_t)got[i] : (int64_t)(int8_t)got[i], want[i]) << i;
                EXPECT_TRUE(qk_test::guarded_global(kOut + want.size(), 64, kGuard));
            }
    }
};

TEST_F(PoolingFix8bRequest, CasesMatchThePlainLoop) {
    // The fifth case takes the extra window of ceil mode 2 on both axes. Across, 29 + 2 = 31 holds
    // 9 windows of 5 at stride 3 with 2 left over, and 9 x 3 = 27 < 29 adds a tenth column.
    const geom cases[] = {
        {1, 3, 9, 8, 3, 2, 1, 2, 0, 1, 2, 1, 0},    // asymmetric pads, 3 x 2 window
        {2, 5, 17, 13, 3, 3, 1, 1, 1, 1, 2, 2, 1},  // ceil: one more row and column
        {1, 4, 20, 20, 7, 7, 3, 3, 3, 3, 1, 1, 0},
        {1, 70, 9, 9, 2, 2, 0, 0, 0, 0, 2, 2, 1},   // the last row needs a row below
        {1, 3, 31, 29, 7, 5, 2, 0, 0, 2, 4, 3, 2},
        {1, 2, 600, 300, 3, 3, 1, 1, 1, 1, 2, 2, 0},  // planes sliced by rows
    };
    uint32_t seed = 1;
    for (const geom &g : cases) {
        SCOPED_TRACE(testing::Message() << g.h << "x" << g.w << " k " << g.kh << "x" << g.kw);
        check(g, seed++);
    }
}

TEST_F(PoolingFix8bRequest, CeilModesSizeTheOutput) {
    // h 5, kh 3, stride 3, pads 0 and 2: 2, 3 and 2 output rows.
    const int want[3] = {2, 3, 2};
    for (int ceil = 0; ceil < 3; ceil++) {
        // The padded height is 7, so windows start at rows 0 and 3 and one row is left. A third
        // would start at row 6: mode 1 adds it, though it covers no input, while mode 2 drops it
        // because 6 is past the 5 input rows.
        EXPECT_EQ(pooling_fix8b_output_size(5, 3, 0, 2, 3, ceil), want[ceil]);
        const geom g = {1, 1, 5, 1, 3, 1, 0, 2, 0, 0, 3, 1, ceil};
        // Fatal, because check() sizes both its guard area and its expected values from this
        // count.
        ASSERT_EQ(g.oh(), want[ceil]);
        check(g, 20 + ceil);
    }
}

TEST_F(PoolingFix8bRequest, TheDivisorTableAveragesThreeValues) {
    // (255 x 171) >> 9 = 85.
    const geom g = {1, 1, 3, 1, 3, 1, 0, 0, 0, 0, 1, 1, 0};
    // The window covers the whole 3 x 1 plane, so there is one output byte. Its sum is 255, and
    // 43605 + 256 = 43861 shifted right by 9 gives 85.
    write_global(kIn, std::vector<uint8_t>{85, 85, 85});
    post(&(const qk_api_pooling_fix8b_parallel_t &)record(g, 1, 0, QK_DTYPE_UINT8,
                                                          QK_DTYPE_UINT8));
    EXPECT_EQ(read_back<uint8_t>(kOut, 1)[0], 85);
}

TEST_F(PoolingFix8bRequest, ManyPlanesRunEightSlices) {
    const geom g = {1, 4096, 8, 8, 2, 2, 0, 0, 0, 0, 2, 2, 0};
    pooling_split_t s = {};
    ASSERT_EQ(global_pooling_fix8b_data_split(1, 4096, 8, 8, 2, 2, 0, 0, 0, 0, 2, 2, 1, 1, DT_INT8,
                                              DT_INT8, 0, 0, &s),
              1);
    // 4096 planes in slices of 512 make 8 slices. The row slice is the full height of 8, so no
    // plane is cut and each slice needs one load and one store, the 16 commands expected below.
    EXPECT_EQ(s.nc_slice, 512);
    EXPECT_EQ(s.h_slice, 8);
    EXPECT_EQ(s.ratio, 0.5f);
    const std::vector<uint8_t> x = random_bytes(g.in_count(), 5);
    write_global(kIn, x);
    const outcome o =
        post(&(const qk_api_pooling_fix8b_parallel_t &)record(g, 0, 0, QK_DTYPE_INT8,
                                                              QK_DTYPE_INT8));
    EXPECT_EQ(o.gdma, 16);  // eight loads, eight stores
    const std::vector<int64_t> want = reference(x, g, false, false);
    const std::vector<uint8_t> got = read_back<uint8_t>(kOut, want.size());
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ((int8_t)got[i], want[i]) << i;
}

TEST_F(PoolingFix8bRequest, TheWholeRowsOfATallPlaneStayInTheIntRange) {
    // Rows of no width (let through with the checks off) fit in any slice;
    // the plane's input rows, 3 x 715827884, pass the int range.
    pooling_split_t s = {};
    // Only the split is called and no request is posted, so the huge height needs no memory behind
    // it.
    ASSERT_EQ(global_pooling_fix8b_data_split(1, 1, 2147483645, 0, 3, 1, 3, 3, 0, 0, 3, 1, 1, 1,
                                              DT_INT8, DT_INT8, 0, 1, &s),
              1);
    EXPECT_EQ(s.nc_slice, 64);
    // 3 x 715827884 = 2147483652 is 5 more than an int can hold; the expected slice is the int
    // maximum, not a wrapped negative number.
    EXPECT_EQ(s.h_slice, 2147483647);
}

TEST_F(PoolingFix8bRequest, WholePlaneRoadWhenTheSplitIsRefused) {
    const geom g = {1, 2, 1000, 1000, 1000, 1000, 0, 0, 0, 0, 1, 1, 0};
    pooling_split_t s = {};
    // A return of 0 is the split's refusal. The request posted below with the same geometry must
    // still produce right values.
    ASSERT_EQ(global_pooling_fix8b_data_split(1, 2, 1000, 1000, 1000, 1000, 0, 0, 0, 0, 1, 1, 1, 1,
                                              DT_INT8, DT_INT8, 0, 0, &s),
              0);
    std::vector<uint8_t> x = random_bytes(g.in_count(), 9);
    // Index 123456 is below 1000000, so it falls in the first plane and fixes that plane's maximum
    // whatever the generator produced.
    x[123456] = 127;  // plane 0's maximum
    write_global(kIn, x);
    for (int avg : {0, 1}) {
        qk_test::guard_global(kOut, 64, kGuard);
        post(&(const qk_api_pooling_fix8b_parallel_t &)record(g, avg, 0, QK_DTYPE_INT8,
                                                              QK_DTYPE_INT8));
        const std::vector<uint8_t> got = read_back<uint8_t>(kOut, 2);
        for (int p = 0; p < 2; p++) {
            int64_t best = -128, sum = 0;
            for (size_t i = 0; i < 1000000; i++) {
                const int64_t v = (int8_t)x[p * 1000000 + i];
                best = std::max(best, v);
                sum += v;
            }
            const double mean = (double)sum / 1e6;
            // std::round takes ties away from zero, so -2.5 becomes -3, whereas the table rounding
            // in reference() would give -2. The two expectations are not interchangeable.
            const int64_t want = avg ? (int64_t)std::round(mean) : best;  // half away from zero
            EXPECT_EQ((int8_t)got[p], want) << "plane " << p << " avg " << avg;
        }
        EXPECT_TRUE(qk_test::guarded_global(kOut + 2, 62, kGuard));
    }
}

TEST_F(PoolingFix8bRequest, NoPlanesIssueNothing) {
    geom g = {0, 3, 8, 8, 2, 2, 0, 0, 0, 0, 2, 2, 0};
    const outcome o =
        post(&(const qk_api_pooling_fix8b_parallel_t &)record(g, 0, 0, QK_DTYPE_INT8,
                                                              QK_DTYPE_INT8));
    // The whole text is compared, so any further line printed for an empty batch would fail the
    // test.
    EXPECT_EQ(o.text, "QK_API_ID_POOLING_FIX8B: qk_api_pooling_fix8b\nexit api_route\n");
    EXPECT_EQ(o.gdma, 0);
}

TEST_F(PoolingFix8bRequest, RecordChecks) {
    const geom g = {1, 3, 8, 8, 2, 2, 0, 0, 0, 0, 2, 2, 0};
    qk_api_pooling_fix8b_parallel_t r = record(g, 0, 0, QK_DTYPE_INT8, QK_DTYPE_INT8);
    // gtest runs the statement of each exit check in a child process, so the refusal does not end
    // this test and r can be changed and posted again. The 88 bytes passed here do not match the
    // record's size.
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_POOLING_FIX8B, &r, 88)),
                ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_pooling_fix8b_parallel",
                                    "qk_api_pooling_fix8b",
                                    std::to_string(QK_API_POOLING_FIX8B_SIZE_LINE),
                                    "size == sizeof(qk_api_pooling_fix8b_parallel_t)")
                    .substr(1));
    // The size is right this time, so the request gets as far as the layer, whose refusal ends
    // with code 255 instead of 233.
    r.stride_h = 0;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_POOLING_FIX8B, &r, sizeof(r))),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(
                    "firmware_core/src/global_layer/nodechip_pooling_fix8b_parallel",
                    "nodechip_pooling_fix8b_parallel_with_data_split", "stride_h > 0"));
    // Built afresh so that the stride is valid again and the input type is the only thing left to
    // refuse.
    r = record(g, 0, 0, 11, QK_DTYPE_INT8);
    EXPECT_EXIT(
        QK_DEATH(qk_host_request(0, QK_API_ID_POOLING_FIX8B, &r, sizeof(r))),
        ::testing::ExitedWithCode(233),
        qk_test::request_re("kernel/include/tpu_utils", "tpu_type_convert", "22", "0").substr(1));
    // A window of kh x kw past the int range: its area has no power-of-two
    // divisor (it is not wrapped into one).
    r = record({6, 6, 2, 3, 2147483647, 3, 1, 1, 0, 1, 1326563394, 3, 2}, 1, 0, QK_DTYPE_INT8,
               QK_DTYPE_INT8);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_POOLING_FIX8B, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/src/local_layer/nodechip_pooling_fix8b_local",
                                    "nodechip_pooling_fix8b_local", "[0-9]+",
                                    "fabs(x - floor(x + 0.5)) < 0.1")
                    .substr(1));
    // A pad larger than the window and no whole-plane road.
    r = record({1, 3, 8, 8, 2, 2, 3, 0, 0, 0, 2, 2, 0}, 0, 0, QK_DTYPE_INT8, QK_DTYPE_INT8);
    // The top pad is 3 for a window of 2 rows, and the window does not cover the 8 x 8 plane. The
    // message is printed before the assertion text, so the pattern expects both in that order.
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_POOLING_FIX8B, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                "Not supported pooling_fix8b parameters.\n" +
                    qk_test::layer_request_re(
                        "firmware_core/src/global_layer/nodechip_pooling_fix8b_parallel",
                        "nodechip_pooling_fix8b_parallel_with_data_split", "0"));
    // From here the assertion must no longer end the process, so this comes after the exit checks,
    // which rely on it. The same record is then posted in this process: the request returns 0 and
    // issues no GDMA command.
    forbid_atomic_cmodel_assert();
    const outcome o = post(&r);
    EXPECT_EQ(o.gdma, 0);
}

}  // namespace

}  // namespace host_pooling_fix8b_request_test
