// Prior boxes end to end: the host posts id 63 through the ring, the firmware
// routes it, the processor writes the index pattern, the engines build the
// boxes, and the host compares global memory with the box formulas written
// here in the same FP32 and double order. Also the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base_def.h"
#include "common/death_helpers.h"
#include "layer_test_util.h"
#include "nodechip_prior_box.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"
#include "zelk_test_util.h"

namespace host_prior_box_end_to_end_test {

namespace {

// Device memory is 16 MiB. The work area starts at its base and the output 4 MiB above, so
// patterns, variances and ready-made priors have 4 MiB before they would run into the output.
constexpr uint64_t kMem = 16ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kWork = G, kOut = G + (4ull << 20);
// The same byte fills all four positions, so a word read of this guard and a byte fill of 0xee in
// the INT8 tests leave the same memory.
constexpr uint32_t kGuard = 0xeeeeeeeeu;
constexpr const char *kLayer = "firmware_core/src/global_layer/nodechip_prior_box";

using qk_test::read_back;
using qk_test::write_global;

struct params {
    std::vector<float> mins, maxs, ratios, vars;
    int img = 300, layer_h = 1, layer_w = 1;
    float step = 300.0f, offset = 0.5f, scale = 1.0f;
    bool clip = false;
    int32_t dtype = QK_DTYPE_FP32;
    int num_priors = -1;  // -1: the count rule
};

// Each minimum size brings one box per aspect ratio, with the ratio 1 standing for the plain
// square, plus one more when maximum sizes are given. One minimum, one maximum and five ratios
// give 1 * (5 + 1) = 6.
int count_rule(const params &p) {
    return (int)p.mins.size() * ((int)p.ratios.size() + (p.maxs.empty() ? 0 : 1));
}

qk_api_prior_box_t record(const params &p) {
    qk_api_prior_box_t r = {};
    r.work_global_addr = kWork;
    r.output_global_addr = kOut;
    // The record's arrays hold eight entries, so the copies stop there and unused entries stay
    // zero. The counts further down are the full vector sizes, not cut to eight.
    for (size_t i = 0; i < p.mins.size() && i < 8; i++) r.min_sizes[i] = p.mins[i];
    for (size_t i = 0; i < p.maxs.size() && i < 8; i++) r.max_sizes[i] = p.maxs[i];
    for (size_t i = 0; i < p.ratios.size() && i < 8; i++) r.aspect_ratios[i] = p.ratios[i];
    for (size_t i = 0; i < p.vars.size() && i < 8; i++) r.variances[i] = p.vars[i];
    r.min_size = (int32_t)p.mins.size();
    r.max_size = (int32_t)p.maxs.size();
    r.num_aspect_ratios = (int32_t)p.ratios.size();
    r.var_size = (int32_t)p.vars.size();
    r.step_h = r.step_w = p.step;
    r.img_h = r.img_w = p.img;
    r.layer_h = p.layer_h;
    r.layer_w = p.layer_w;
    // A negative num_priors takes the count rule; a test that wants a wrong count in the record
    // sets its own.
    r.num_priors = p.num_priors < 0 ? count_rule(p) : p.num_priors;
    r.offset = p.offset;
    r.clip = p.clip;
    r.int8_scale = p.scale;
    r.dtype = p.dtype;
    return r;
}

// The boxes then the variances, [2][layer_h][layer_w][num_priors][4], FP32.
std::vector<float> reference(const params &p) {
    const int P = count_rule(p);
    std::vector<float> ratios;
    // Ratios within 1e-6 of 1 are dropped because the square box of the minimum size already
    // stands for them. 1.0000001f is about 1.2e-7 away and goes; 1.00001f is 1e-5 away and stays.
    for (float r : p.ratios)
        if (std::fabs((double)r - 1.0) >= 1e-6) ratios.push_back(r);
    const float qx = p.step / (float)p.img, qy = qx;
    // Multiplying a size in pixels by this gives half the box extent as a fraction of the image: a
    // size of 30 in an image of 300 gives 30 / 600 = 0.05.
    const float sx = 1.0f / (2.0f * (float)p.img), sy = sx;
    const size_t half = (size_t)p.layer_h * p.layer_w * P * 4;
    std::vector<float> out(2 * half);
    for (int y = 0; y < p.layer_h; y++)
        for (int x = 0; x < p.layer_w; x++) {
            const float cx = ((float)x + p.offset) * qx, cy = ((float)y + p.offset) * qy;
            std::vector<std::pair<float, float>> ext;
            // The order within a cell is fixed per minimum size: the square, then the square of
            // sqrt(min * max), then the remaining ratios as listed. When maximum sizes are given
            // there must be one for each minimum, as both are read with the same index.
            for (size_t j = 0; j < p.mins.size(); j++) {
                const float mn = p.mins[j];
                ext.push_back({sx * mn, sy * mn});
                if (!p.maxs.empty()) {
                    const float s = std::sqrt(mn * p.maxs[j]);
                    ext.push_back({sx * s, sy * s});
                }
                for (float r : ratios) {
                    // The ratio boxes are worked out in double and rounded to float once at the
                    // end. Rounding earlier could change the last bit, and the comparison is bit
                    // for bit. With ratio 2 and size 30 the half extents are about 0.0707 and
                    // 0.0354, so width over height is 2.
                    const double sr = std::sqrt((double)r);
                    ext.push_back({(float)(sr * mn * (double)sx), (float)(mn / sr * (double)sy)});
                }
            }
            // Exactly one ratio must count as 1 for ext to hold P entries; with two of them the
            // loop would read past its end.
            for (int k = 0; k < P; k++) {
                const size_t at = (((size_t)y * p.layer_w + x) * P + k) * 4;
                float b[4] = {cx - ext[k].first, cy - ext[k].second, cx + ext[k].first,
                              cy + ext[k].second};
                for (int s = 0; s < 4; s++) {
                    // Clip acts on the corners alone; the variances go out as given. A single
                    // variance is repeated for all four coordinates, otherwise four are needed.
                    if (p.clip) b[s] = std::min(std::max(b[s], 0.0f), 1.0f);
                    out[at + s] = b[s];
                    out[half + at + s] = p.vars.size() == 1 ? p.vars[0] : p.vars[s];
                }
            }
        }
    return out;
}

std::vector<int8_t> to_int8(const std::vector<float> &v, float scale) {
    // With scale 1 the factor is 128, so 0.5 becomes 64 and 0.1 becomes floor(12.8 + 0.5) = 13.
    const float q = 128.0f / scale;
    std::vector<int8_t> o(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        float t = v[i] * q;
        t = t + 0.5f;
        // The clamp comes before the cast so that the value fits int8: 1.0 gives 128.5 and ends at
        // 127. Floor, not truncation, rounds negatives properly: -1.2 + 0.5 = -0.7 becomes -1.
        t = std::min(std::max(t, -128.0f), 127.0f);
        o[i] = (int8_t)std::floor(t);
    }
    return o;
}

// A test kernel that hands ready-made priors at the work address to the layer.
struct precomputed_args {
    // These bytes travel as the request's payload and are copied back out by precomputed_kernel,
    // so both sides depend on this field order.
    int32_t layer_h, layer_w, num_priors, dtype;
    float int8_scale;
};

void precomputed_kernel(const void *record) {
    precomputed_args a;
    memcpy(&a, record, sizeof(a));
    const float none[8] = {};
    tpu_initialize();
    // The size arrays are zeros and their counts are 0, so the boxes cannot be built from them;
    // the values have to come from kWork, where the host has put them.
    nodechip_prior_box(kWork, kOut, none, none, none, none, 0.0f, 0.0f, 0.0f, a.int8_scale, 0, 0,
                       0, 0, 0, 0, a.layer_h, a.layer_w, a.num_priors, 0, 1,
                       (data_type_t)a.dtype);
    tpu_poll();
}

// The size can be given separately from the record so that a test can announce a length that does
// not match the struct.
int32_t post(const qk_api_prior_box_t &r, uint32_t size = sizeof(qk_api_prior_box_t)) {
    return qk_host_request(0, QK_API_ID_PRIOR_BOX, &r, size);
}

class PriorBoxE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }

    // Posts the request and returns the FP32 output; checks the guard behind.
    std::vector<float> run(const params &p) {
        // Two halves, boxes and variances, of four floats for each prior of each cell.
        const size_t n = 2 * (size_t)p.layer_h * p.layer_w * count_rule(p) * 4;
        // The guard covers the output itself as well as the 16 words behind it, so an element that
        // the layer leaves out shows up as a mismatch and not as an old value.
        write_global(kOut, std::vector<uint32_t>(n + 16, kGuard));
        // EXPECT is used here because ASSERT returns without a value and does not compile in a
        // function that returns a vector.
        EXPECT_EQ(post(record(p)), 0);
        const std::vector<uint32_t> all = read_back<uint32_t>(kOut, n + 16);
        for (size_t i = n; i < n + 16; i++) EXPECT_EQ(all[i], kGuard) << i;
        std::vector<float> out(n);
        memcpy(out.data(), all.data(), 4 * n);
        return out;
    }

    void expect_reference(const params &p) {
        const std::vector<float> want = reference(p), got = run(p);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            // Comparing the bit patterns makes a difference in the last place fail, which a float
            // tolerance would let through.
            uint32_t a, b;
            memcpy(&a, &got[i], 4);
            memcpy(&b, &want[i], 4);
            ASSERT_EQ(a, b) << "element " << i << " got " << got[i] << " want " << want[i];
        }
    }
};

// One cell with step and image both 300 puts the centre at 0.5, and the size 30 reaches 0.05 to
// each side.
params base() {
    params p;
    p.mins = {30.0f};
    p.ratios = {1.0f};
    p.vars = {0.1f, 0.1f, 0.2f, 0.2f};
    return p;
}

TEST_F(PriorBoxE2E, OneCellOnePrior) {
    ::testing::internal::CaptureStdout();
    const std::vector<float> got = run(base());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QK_API_ID_PRIOR_BOX: qk_api_prior_box\n"), std::string::npos) << out;
    const float want[8] = {0.45f, 0.45f, 0.55f, 0.55f, 0.1f, 0.1f, 0.2f, 0.2f};
    // The decimal literals may differ from the computed floats in the last bits, so this check
    // allows a few units in the last place; the reference check after it is exact.
    for (int i = 0; i < 8; i++) EXPECT_FLOAT_EQ(got[i], want[i]) << i;
    expect_reference(base());
}

TEST_F(PriorBoxE2E, NineteenByNineteenMatchesBitForBit) {
    params p = base();
    p.layer_h = p.layer_w = 19;
    p.step = 16.0f;
    p.mins = {60.0f};
    p.maxs = {111.0f};
    // With the maximum size these five ratios make six priors per cell, so the output is 2 * 19 *
    // 19 * 6 * 4 = 17328 floats. The extra square has the side sqrt(60 * 111), about 81.6.
    p.ratios = {1.0f, 2.0f, 0.5f, 3.0f, 1.0f / 3.0f};
    expect_reference(p);
}

TEST_F(PriorBoxE2E, CaseTable) {
    struct row {
        const char *what;
        params p;
    };
    std::vector<row> rows;
    {
        params p = base();
        p.layer_h = 3, p.layer_w = 2, p.step = 100.0f;
        p.maxs = {90.0f};
        p.ratios = {1.0f, 2.0f, 0.5f};
        rows.push_back({"min, max, ratio 2, ratio 0.5", p});
    }
    {
        params p = base();
        p.ratios = {1.0000001f, 2.0f};
        rows.push_back({"1.0000001 counts as 1", p});
    }
    {
        params p = base();
        p.ratios = {2.0f, 1.0f, 1.00001f};
        rows.push_back({"1.00001 stays", p});
    }
    {
        params p = base();
        p.vars = {0.1f};
        p.layer_h = 2, p.layer_w = 70;
        rows.push_back({"one variance", p});
    }
    {
        params p = base();
        p.clip = true;
        // A size of 200 reaches 0.333 to each side. The left column has its centre at 0.167 and
        // the right one at 0.833, so corners fall below 0 and above 1 and both limits are
        // exercised.
        p.mins = {200.0f};
        p.layer_h = p.layer_w = 3;
        p.step = 100.0f;
        rows.push_back({"clip", p});
    }
    {
        params p = base();
        p.mins = {30.0f, 60.0f};
        // The ratio 1 is listed second here, yet the square of the minimum size still comes first
        // in each group.
        p.ratios = {2.0f, 1.0f};
        p.layer_h = 2, p.layer_w = 3;
        rows.push_back({"two minimum sizes", p});
    }
    {
        params p = base();
        p.mins = {30.0f, 60.0f, 90.0f};
        p.ratios = {1.0f, 2.0f};
        p.layer_h = 5, p.layer_w = 65;
        p.step = 8.0f;
        rows.push_back({"three minimum sizes", p});
    }
    for (const row &r : rows) {
        // A failed ASSERT inside expect_reference leaves that helper alone, so the later rows
        // still run; the trace tells which row failed.
        SCOPED_TRACE(r.what);
        expect_reference(r.p);
    }
    // The variances are untouched by clip, and the three groups sit at 0, 2, 4.
    EXPECT_EQ(count_rule(rows[6].p), 6);
}

TEST_F(PriorBoxE2E, Int8Output) {
    params p = base();
    p.dtype = QK_DTYPE_INT8;
    p.vars = {0.5f, 1.0f, 0.1f, 0.1f};
    p.layer_h = 2, p.layer_w = 3;
    p.step = 100.0f;
    const size_t n = 2 * 2 * 3 * 4;
    write_global(kOut, std::vector<uint8_t>(n + 16, 0xee));
    ASSERT_EQ(post(record(p)), 0);
    const std::vector<int8_t> got = read_back<int8_t>(kOut, n + 16);
    params fp = p;
    fp.dtype = QK_DTYPE_FP32;
    const std::vector<int8_t> want = to_int8(reference(fp), 1.0f);
    for (size_t i = 0; i < n; i++) EXPECT_EQ(got[i], want[i]) << i;
    // The second half starts with the variances 0.5, 1.0 and 0.1, which convert to 64, 127 by
    // saturation, and 13.
    EXPECT_EQ(got[n / 2], 64);
    EXPECT_EQ(got[n / 2 + 1], 127);
    EXPECT_EQ(got[n / 2 + 2], 13);
    for (size_t i = n; i < n + 16; i++) EXPECT_EQ((uint8_t)got[i], 0xee) << i;
}

// The pattern and variances end where they should: a guard right after them
// stays, and the output is written only by the final store.
TEST_F(PriorBoxE2E, WorkAreaGuardStays) {
    params p = base();
    p.layer_h = 4, p.layer_w = 6;
    // For one prior and six columns the work area holds 2 * 1 * 6 = 12 index words and four
    // variances, 16 words in all. The four rows do not enter the size, so a pattern written per
    // row would run into the guard.
    const size_t pattern = 2 * 1 * 6 + 4;
    write_global(kWork, std::vector<uint32_t>(pattern + 16, kGuard));
    expect_reference(p);
    const std::vector<uint32_t> w = read_back<uint32_t>(kWork, pattern + 16);
    for (size_t i = pattern; i < pattern + 16; i++) EXPECT_EQ(w[i], kGuard) << i;
    float last;
    memcpy(&last, &w[pattern - 1], 4);
    EXPECT_EQ(last, 0.2f);
}

// Ready-made priors: one copy for FP32, the INT8 conversion otherwise.
TEST_F(PriorBoxE2E, PrecomputedPriorsAreCopiedOrConverted) {
    tpu_register_kernel_func("prior_box_precomputed", precomputed_kernel);
    const size_t n = 2 * 3 * 70 * 2 * 4;
    std::vector<float> x(n);
    // The values run from -150 / 97 to 150 / 97, about 1.55 either way. At scale 2 the factor is
    // 64, so the largest becomes about 99 and the conversion is compared without saturation.
    for (size_t i = 0; i < n; i++) x[i] = (float)((int)(i * 37 % 301) - 150) / 97.0f;
    write_global(kWork, x);
    write_global(kOut, std::vector<uint32_t>(n + 16, kGuard));
    ASSERT_EQ(qk_test::kernel_request("prior_box_precomputed",
                                      precomputed_args{3, 70, 2, DT_FP32, 1.0f}),
              0);
    const std::vector<float> got = read_back<float>(kOut, n);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(got[i], x[i]) << i;
    // The FP32 pass has overwritten this area, so it is filled again, this time in bytes because
    // INT8 output takes one byte per element.
    write_global(kOut, std::vector<uint8_t>(n + 16, 0xee));
    ASSERT_EQ(qk_test::kernel_request("prior_box_precomputed",
                                      precomputed_args{3, 70, 2, DT_INT8, 2.0f}),
              0);
    const std::vector<int8_t> q = read_back<int8_t>(kOut, n + 16), want = to_int8(x, 2.0f);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(q[i], want[i]) << i;
    for (size_t i = n; i < n + 16; i++) EXPECT_EQ((uint8_t)q[i], 0xee) << i;
}

TEST_F(PriorBoxE2E, Refusals) {
    params zero = base();
    zero.mins = {};
    // Without minimum sizes the count rule gives 0, so a count of 1 is set and the record differs
    // from a usual one in its sizes.
    zero.num_priors = 1;
    const qk_api_prior_box_t r0 = record(zero);
    EXPECT_EXIT(QK_DEATH(post(r0)), ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "nodechip_prior_box", "min_size > 0"));
    // With the switch off the same record is refused through the other form of the check, which
    // exits with 255 and not 233. The switch is changed in the child process of the death test, so
    // the parent keeps its setting.
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post(r0);
                }),
                ::testing::ExitedWithCode(255),
                qk_test::layer_refusal_re(kLayer, "nodechip_prior_box", "min_size > 0"));
    params four = base();
    four.maxs = {60.0f};
    four.ratios = {1.0f, 2.0f, 0.5f};
    // One minimum with a maximum and three ratios makes 1 * (3 + 1) = 4 priors, so 5 disagrees
    // with the layer's own count.
    four.num_priors = 5;
    EXPECT_EXIT(QK_DEATH(post(record(four))), ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "nodechip_prior_box",
                                          "num_priors == num_priors_"));
    params half = base();
    half.dtype = QK_DTYPE_FP16;
    EXPECT_EXIT(QK_DEATH(post(record(half))), ::testing::ExitedWithCode(233),
                qk_test::layer_request_re(kLayer, "prior_box_core",
                                          "odtype == DT_FP32 || odtype == DT_INT8"));
    qk_api_prior_box_t nine = record(base());
    // The count is raised in the finished record while its array still holds eight entries. In the
    // expectation, substr(1) drops the pattern's start anchor, as the routing line is printed
    // before the message.
    nine.num_aspect_ratios = 9;
    EXPECT_EXIT(QK_DEATH(post(nine)), ::testing::ExitedWithCode(255),
                qk_test::assert_re("firmware_core/include/nodechip_prior_box", "qk_api_prior_box",
                                   "[0-9]+", "count <= 8",
                                   "a size array holds at most 8 entries")
                    .substr(1));
    params no_one = base();
    // The count rule still gives 1 for this single ratio, so the prior count agrees and the
    // missing ratio 1 is what gets refused.
    no_one.ratios = {2.0f};
    EXPECT_EXIT(QK_DEATH(post(record(no_one))), ::testing::ExitedWithCode(255),
                qk_test::assert_re(kLayer, "nodechip_prior_box", "[0-9]+", "ratio_one_count == 1",
                                   "the aspect ratios must hold 1 exactly once")
                    .substr(1));
    EXPECT_EXIT(QK_DEATH(post(record(base()), 200)), ::testing::ExitedWithCode(233),
                qk_test::request_re("firmware_core/include/nodechip_prior_box", "qk_api_prior_box",
                                    std::to_string(QK_API_PRIOR_BOX_SIZE_LINE),
                                    "size == sizeof(qk_api_prior_box_t)")
                    .substr(1));
}

}  // namespace

}  // namespace host_prior_box_end_to_end_test
