// The float pooling request end to end: the host runtime posts id 3 through
// the ring, the firmware routes it to the mask road or to the dispatcher,
// which picks the whole-plane reduction, the copy, the large-stride road or
// the sliced road, and the host compares the planes with plain loops
// written here. Also the record's field order and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "pool2d_test_util.h"
#include "nodechip_pooling_parallel.h"
#include "qet9k/firmware_base/recorder_helpers.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "runner_test_util.h"
#include "store_cmd.h"

namespace host_pooling_request_test {

namespace {

constexpr uint64_t kMem = 32ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
// The 32 MiB of kMem are split into 12 MiB for the input, 12 MiB for the output and the last 8 MiB
// for the mask. A plane set that outgrows its region would run into the next one.
constexpr uint64_t kIn = G, kOut = G + (12ull << 20), kMask = G + (24ull << 20);
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_pooling_parallel";

using qk_test::as_f32;
using qk_test::read_back;
using qk_test::write_global;

using geom = qk_test::pool_geom;

// The zero initialisation leaves with_mask at 0, so a test that wants the mask road sets it on the
// returned record. The output extents come from the geometry's own oh() and ow(), which keeps the
// record in step with the element counts the tests compare.
qk_api_pooling_parallel_t record(const geom &g, int avg, int relu = 0, float limit = 0.0f) {
    qk_api_pooling_parallel_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.mask_global_addr = kMask;
    r.n = g.n, r.c = g.c, r.h = g.h, r.w = g.w;
    r.output_h = g.oh(), r.output_w = g.ow();
    r.kh = g.kh, r.kw = g.kw;
    r.pad_top = g.pt, r.pad_bottom = g.pb, r.pad_left = g.pl, r.pad_right = g.pr;
    r.stride_h = g.sh, r.stride_w = g.sw;
    r.dilation_h = r.dilation_w = 1;
    r.is_avg_pooling = avg;
    r.avg_pooling_mode = 1;
    r.if_relu = relu;
    r.relu_upper_limit = limit;
    r.dtype = QK_DTYPE_FP32;
    return r;
}

struct outcome {
    std::string text;
    int32_t gdma = 0, bd = 0;
};

// The recording has to be alive while the request runs, and its totals are copied out before it
// goes out of scope. The status is checked with EXPECT because gtest's ASSERT macros cannot be
// used in a function that returns a value.
outcome post(const qk_api_pooling_parallel_t &rec, uint32_t size = sizeof(qk_api_pooling_parallel_t)) {
    outcome o;
    qk_test::SwitchGuard guard;
    allow_store_cmd();
    qk_test::Recording recording(false, true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qk_host_request(0, QK_API_ID_POOLING_PARALLEL, &rec, size), 0);
    // Fetching the text also ends the capture. gtest allows one stdout capture at a time, so a
    // second post would fail without this.
    o.text = testing::internal::GetCapturedStdout();
    forbid_store_cmd();
    o.gdma = recording.gdma_total;
    o.bd = recording.bd_total;
    return o;
}

// Plain pooling: the maximum of each window's input elements (with its
// position), or their mean; then relu and the limit when asked.
std::vector<double> reference(const std::vector<double> &x, const geom &g, bool average,
                              int relu = 0, double limit = 0.0,
                              std::vector<double> *where = nullptr) {
    std::vector<double> y;
    for (const qk_test::pooled &o : qk_test::pool_windows(x, g)) {
        // The mean divides by the number of input elements under the window, not by kh * kw. With
        // a 3 x 3 window and a pad of 1, the corner window covers 4 elements and divides by 4, not
        // 9.
        double v = average ? o.sum / o.count : o.best;
        int at = o.at;
        // Only windows that reach into the padding and hold nothing but negative inputs are
        // changed: there the padding's 0 wins. In a 9 x 10 plane the position becomes 90, one past
        // the last index 89.
        if (where && o.count < g.kh * g.kw && o.best < 0.0) {
            v = 0.0;  // the mask road's padding holds 0 and is never a position
            at = g.h * g.w;
        }
        if (relu) {
            v = std::max(v, 0.0);
            // The limit counts only together with relu, and a limit of 0 means no upper bound.
            if (limit > 0.0) v = std::min(v, limit);
        }
        y.push_back(v);
        if (where) where->push_back(at);
    }
    return y;
}

class PoolingRequest : public qk_test::NodeE2E<kMem> {
protected:
    // Returns the same values it wrote to global memory, so the reference is computed from the
    // data the firmware reads.
    std::vector<double> input(const geom &g, uint32_t seed) {
        const std::vector<double> x = qk_test::random_eighths(g.in_count(), seed);
        write_global(kIn, as_f32(x));
        return x;
    }
    // Needs guard_global to have covered the output and the 64 bytes behind it before the request
    // was posted; otherwise the final check means nothing. A failing ASSERT leaves only this
    // function, and the calling test goes on.
    void expect(const std::vector<double> &want, bool average) {
        const std::vector<float> got = read_back<float>(kOut, want.size());
        for (size_t i = 0; i < want.size(); i++) {
            // A maximum is one of the inputs, a zero or the limit, so it must match exactly. A
            // mean depends on the order of the float additions, so it gets a relative tolerance
            // plus an absolute one that still leaves room when the mean is near 0.
            if (average)
                ASSERT_NEAR(got[i], want[i], std::fabs(want[i]) * 1e-5 + 1e-5) << i;
            else
                ASSERT_EQ(got[i], (float)want[i]) << i;
        }
        EXPECT_TRUE(qk_test::guarded_global(kOut + want.size() * 4, 64));
    }
    void run(const geom &g, int avg, uint32_t seed, int relu = 0, float limit = 0.0f) {
        const std::vector<double> x = input(g, seed);
        qk_test::guard_global(kOut, g.out_count() * 4 + 64);
        post(record(g, avg, relu, limit));
        expect(reference(x, g, avg, relu, limit), avg);
    }
};

TEST_F(PoolingRequest, NoPlanesIssueNothing) {
    // The initialiser gives n, c, h, w, the kernel height and width, the top and bottom pads, the
    // left and right pads, then the two strides. Here n is 0.
    geom g = {0, 3, 8, 8, 2, 2, 0, 0, 0, 0, 2, 2};
    qk_api_pooling_parallel_t r = record(g, 0);
    r.with_mask = 1;
    const outcome o = post(r);
    EXPECT_EQ(o.text, "QK_API_ID_POOLING_PARALLEL: qk_api_pooling\nexit api_route\n");
    EXPECT_EQ(o.gdma + o.bd, 0);
}

TEST_F(PoolingRequest, OnlyTheValueOneSelectsTheMaskRoad) {
    const geom g = {1, 3, 9, 10, 3, 3, 1, 1, 1, 1, 2, 2};
    const std::vector<double> x = input(g, 3);
    std::vector<double> where;
    const std::vector<double> want = reference(x, g, false, 0, 0.0, &where);
    // The value 2 is nonzero but must not count as set, which tells a comparison with 1 apart from
    // a plain truth test.
    for (uint32_t flag : {1u, 2u}) {
        SCOPED_TRACE(flag);
        qk_test::guard_global(kOut, g.out_count() * 4 + 64);
        // Guarded afresh in each pass, so the positions written under flag 1 cannot be mistaken
        // for a write under flag 2.
        qk_test::guard_global(kMask, g.out_count() * 4 + 64);
        qk_api_pooling_parallel_t r = record(g, 1);  // the mask road ignores the average flag
        r.with_mask = flag;
        // Under flag 2 the average flag does count, so it is cleared there to make both passes
        // compute maxima.
        r.is_avg_pooling = flag == 1 ? 1 : 0;
        post(r);
        // The two references differ at the border: an all-negative window that touches padding
        // gives 0 on the mask road and stays negative on the plain one.
        expect(flag == 1 ? want : reference(x, g, false), false);
        if (flag == 1) {
            const std::vector<float> got = read_back<float>(kMask, where.size());
            for (size_t i = 0; i < where.size(); i++) ASSERT_EQ(got[i], (float)where[i]) << i;
            EXPECT_TRUE(qk_test::guarded_global(kMask + where.size() * 4, 64));
        } else {
            EXPECT_TRUE(qk_test::guarded_global(kMask, g.out_count() * 4 + 64));
        }
    }
}

TEST_F(PoolingRequest, BottomPadComesFromByteSixty) {
    // One row of bottom padding: 9 rows, 3 x 3 windows at stride 2 give 4
    // output rows only with it.
    const geom g = {1, 2, 8, 9, 3, 3, 0, 1, 0, 0, 2, 2};
    // With the pad, (8 + 1 - 3) / 2 + 1 = 4 rows; without it, 5 / 2 rounds down and only 3 remain.
    ASSERT_EQ(g.oh(), 4);
    for (int avg : {0, 1}) run(g, avg, 4 + avg);
}

TEST_F(PoolingRequest, SlicedAndLargeStrideRoads) {
    // The first two cases have a kernel as large as the plane but break another condition of the
    // whole-plane road. The pad of 1 turns the first into 3 x 3 outputs, while the second still
    // gives a single one.
    const geom cases[] = {
        {1, 3, 6, 6, 6, 6, 1, 1, 1, 1, 1, 1},  // whole-plane window with a pad
        {1, 3, 6, 6, 6, 6, 0, 0, 0, 0, 2, 2},  // whole-plane window with stride 2
        {1, 2, 9, 40, 3, 3, 0, 0, 0, 0, 1, 16},  // stride_w 16
        {2, 5, 17, 13, 3, 3, 1, 1, 1, 1, 2, 2},
    };
    uint32_t seed = 10;
    for (const geom &g : cases)
        for (int avg : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "stride " << g.sh << "x" << g.sw << " avg " << avg);
            run(g, avg, seed++);
        }
}

TEST_F(PoolingRequest, WholePlaneRoads) {
    // The kernel equals the plane, without pads and at stride 1, so each of the 70 planes shrinks
    // to one value.
    const geom g = {2, 35, 7, 9, 7, 9, 0, 0, 0, 0, 1, 1};
    run(g, 1, 20);                  // the mean
    run(g, 1, 21, 1, 0.5f);         // relu, then the limit
    run(g, 0, 22);                  // the maximum
    run(g, 0, 23, 1, 0.25f);        // relu and the limit after the maximum
    const geom one = {2, 40, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1};
    run(one, 0, 24);                // a copy
    run(one, 1, 25, 1, 0.0f);       // a copy, then relu
    // The mean is relu'd and capped, not the elements.
    std::vector<float> x(63);
    // 33 / 63 is about 0.524, so capping the mean gives 0.5. Clamping the elements first would
    // give 32 * 0.5 / 63, about 0.254.
    for (int i = 0; i < 63; i++) x[i] = i < 32 ? 2.0f : -1.0f;  // mean (64 - 31) / 63
    write_global(kIn, x);
    const geom single = {1, 1, 7, 9, 7, 9, 0, 0, 0, 0, 1, 1};
    post(record(single, 1, 1, 0.5f));
    EXPECT_EQ(read_back<float>(kOut, 1)[0], 0.5f);
}

TEST_F(PoolingRequest, Refusals) {
    const geom g = {1, 3, 8, 8, 3, 3, 0, 0, 0, 0, 2, 2};
    qk_api_pooling_parallel_t r = record(g, 0);
    // Each death statement runs in a child process, so whatever it changes there is gone for the
    // next check.
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_POOLING_PARALLEL, &r, 108)),
                ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_pooling_parallel",
                                    "qk_api_pooling",
                                    std::to_string(QK_API_POOLING_PARALLEL_SIZE_LINE),
                                    "size == sizeof(qk_api_pooling_parallel_t)")
                    .substr(1));
    r.stride_w = 0;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_POOLING_PARALLEL, &r, sizeof(r))),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, "nodechip_pooling_parallel_with_data_split",
                                          "stride_w > 0"));
    // A 4-bit type with the switch off.
    r = record(g, 0);
    r.dtype = QK_DTYPE_INT4;
    // The switch is turned off inside the child only; the pad check below still needs it on in the
    // parent.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    qk_host_request(0, QK_API_ID_POOLING_PARALLEL, &r, sizeof(r));
                }),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, "nodechip_pooling_parallel_with_data_split",
                                          "tpu_data_type_size(dtype) > 0"));
    r = record(g, 0);
    // A pad of 4 is larger than the 3-row kernel.
    r.pad_top = 4;
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_POOLING_PARALLEL, &r, sizeof(r))),
                ::testing::ExitedWithCode(233),
                "Not supported pooling parameters.\n" +
                    qk_test::layer_request_re(kLayer, "nodechip_pooling_parallel_with_data_split",
                                              "0"));
    // With the switch off the same record is no longer fatal: the request answers 0, prints the
    // message and issues no commands.
    forbid_atomic_cmodel_assert();
    const outcome o = post(r);
    EXPECT_EQ(o.gdma + o.bd, 0);
    EXPECT_NE(o.text.find("Not supported pooling parameters.\n"), std::string::npos);
}

TEST(PoolingRunnerTest, DemoRunsTheRequest) {
    // Starts at -1, so a status that is never filled in fails the check.
    int status = -1;
    const std::string out = qk_test::runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    // The means are those of 2 x 2 blocks in a 4 x 4 plane: (0 + 1 + 4 + 5) / 4 = 2.5 and (10 + 11
    // + 14 + 15) / 4 = 12.5.
    for (const char *line :
         {"demo: pooling (3) answers 0: ok\n",
          "demo: pooling: 2 x 2 means 2.5, 4.5, 10.5, 12.5 of 0 .. 15, the bytes behind "
          "untouched: ok\n",
          "demo: all checks passed\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

}  // namespace

}  // namespace host_pooling_request_test
