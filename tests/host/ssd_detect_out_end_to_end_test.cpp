// The SSD detection output: the request of id 50 through the host runtime,
// and the dynamic-runtime entry through a test kernel registered by name.
// Every result is compared with a plain reference written here: centre-size
// decode with variances, per-class strict filter, descending sort (equal
// scores by prior), top_k, per-class greedy suppression by the small-class
// or the large-class rule with the adaptive threshold, the keep_top_k cut
// and the no-detection records.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "host/yolo_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_ssd_detect_out.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

namespace host_ssd_detect_out_end_to_end_test {

namespace {

using qk_test::read_back;
using qk_test::write_global;

// The input, output and count regions below start at G and must stay inside these 256 MiB, the
// size the fixture passes to qk_host_open. The highest one, kCount, starts 224 MiB above G.
constexpr uint64_t kMem = 256ull << 20;
constexpr uint64_t G = 0x100000000ull;
// Gaps between the regions bound the inputs: 64 MiB for locations, 96 for confidences, 32 for
// priors and 32 for records. The confidences of 20000 priors in 21 classes take 20000 * 21 * 4 =
// 1.68 MB, so a much larger case should be checked against these gaps first.
constexpr uint64_t kLoc = G;
constexpr uint64_t kConf = G + (64ull << 20);
constexpr uint64_t kPrior = G + (160ull << 20);
constexpr uint64_t kOut = G + (192ull << 20);
constexpr uint64_t kCount = G + (224ull << 20);
constexpr const char *kKernel = "ssd_detect_out_test_kernel";
constexpr const char *kLayerPath = "firmware_core/src/global_layer/nodechip_ssd_detect_out";
constexpr const char *kHeaderPath = "firmware_core/include/nodechip_ssd_detect_out";

// One test case, read by the reference, the input generator, the request and the dynamic kernel
// alike. The defaults describe one image with shared locations and background class 0. Their top_k
// of 400 cuts nothing, since a class has at most 100 candidates from 100 priors.
struct params {
    int32_t N = 1, P = 100, C = 21, Lc = 1, share = 1, bg = 0, top_k = 400, code = 2, keep = 200,
            var_enc = 0;
    float nms = 0.45f, conf = 0.5f, eta = 1.0f;
    // Layout 0 holds offsets to decode against the priors, with confidences ordered image, prior,
    // class. Layout 1 holds finished corner boxes, with confidences ordered image, class, prior,
    // and needs no priors.
    int32_t layout = 0;
};

// Location (offsets or boxes), confidences, priors with their variances.
struct inputs {
    // With layout 0 prior holds 8 * P floats: P corner boxes first, then P groups of four
    // variances. With layout 1 it stays empty.
    std::vector<float> loc, conf, prior;
};

// Fields in order: image, class, score, then the corners x0, y0, x1, y1. A no-detection record
// keeps the image number and has -1 in the other six.
struct rec {
    float v[7];
};

// ---- reference ---------------------------------------------------------------------------

struct cand {
    int pos;
    float score, b[4];
};

// Works image by image: decode the boxes, collect and cut the candidates of each class, suppress
// within the class, then cut over all classes. It has no limits on top_k or on storage, so a
// caller that expects the layer to clamp must pass the clamped value.
std::vector<rec> reference(const params &p, const inputs &in) {
    std::vector<rec> out;
    // keep_top_k 0 skips all the work, which leaves out empty and leads to the no-detection
    // records at the end. A negative value means no cut.
    if (p.keep != 0) {
        for (int n = 0; n < p.N; n++) {
            const int lc = p.share ? 1 : p.Lc;
            std::vector<std::array<float, 4>> boxes(p.P);
            for (int i = 0; i < p.P; i++) {
                if (p.layout == 1) {
                    for (int k = 0; k < 4; k++) boxes[i][k] = in.loc[((size_t)n * p.P + i) * 4 + k];
                    continue;
                }
                // Without a location class there is nothing to decode, and the boxes keep the
                // zeros the vector gave them.
                if (lc < 1) continue;
                const float *pr = &in.prior[(size_t)i * 4];
                const float *va = &in.prior[((size_t)p.P + i) * 4];
                // The last location class supplies the box that every class of the prior uses.
                // With lc = 2, prior 3 of image 0 reads from float (3 * 2 + 1) * 4 = 28.
                const float *l = &in.loc[(((size_t)n * p.P + i) * lc + lc - 1) * 4];
                const float pw = pr[2] - pr[0], ph = pr[3] - pr[1];
                float d[4];
                // With var_enc set the offsets are taken as they are; otherwise each is scaled by
                // its own variance.
                for (int k = 0; k < 4; k++) d[k] = p.var_enc ? l[k] : l[k] * va[k];
                // The offset moves the centre in units of the prior's size. A prior from 0.2 to
                // 0.6 has pw 0.4 and centre 0.4; offset 0.5 with variance 0.1 gives d = 0.05 and
                // cx = 0.05 * 0.4 + 0.4 = 0.42. With d[2] = 0 the width stays 0.4 and the box runs
                // from 0.22 to 0.62.
                const float cx = d[0] * pw + (pr[0] + pr[2]) * 0.5f;
                const float cy = d[1] * ph + (pr[1] + pr[3]) * 0.5f;
                const float w = expf(d[2]) * pw, h = expf(d[3]) * ph;
                // The far corner is the near corner plus the full size. Centre plus half the size
                // is equal on paper but can round differently in float.
                boxes[i] = {cx - 0.5f * w, cy - 0.5f * h, cx - 0.5f * w + w, cy - 0.5f * h + h};
            }
            std::vector<std::vector<cand>> cls(p.C);
            for (int j = 0; j < p.C; j++) {
                if (j == p.bg) continue;
                // With per-class locations the classes from Lc on have no location of their own
                // and give no candidates, even where their scores pass.
                if (!p.share && j >= p.Lc) break;
                for (int i = 0; i < p.P; i++) {
                    const float s = p.layout == 1 ? in.conf[((size_t)n * p.C + j) * p.P + i]
                                                  : in.conf[((size_t)n * p.P + i) * p.C + j];
                    // The comparison is strict, so a score equal to the threshold is no candidate.
                    if (s > p.conf)
                        cls[j].push_back({i, s, {boxes[i][0], boxes[i][1], boxes[i][2], boxes[i][3]}});
                }
                // Candidates were pushed in prior order, so the stable sort leaves equal scores
                // ordered by prior. The top_k cut and the suppression both depend on that order.
                std::stable_sort(cls[j].begin(), cls[j].end(),
                                 [](const cand &a, const cand &b) { return a.score > b.score; });
                // A negative top_k keeps all candidates, while 0 empties the class.
                if (p.top_k >= 0 && (int)cls[j].size() > p.top_k) cls[j].resize(p.top_k);
            }
            size_t m = 0;
            for (auto &c : cls) m = std::max(m, c.size());
            // The rule is chosen once per image, from its largest class after the top_k cut. One
            // class with 101 candidates therefore moves every class of that image to the
            // large-class rule, even a class with two boxes.
            const bool small = m <= 100, adaptive = p.eta < 1.0f && p.nms > 0.5f;
            struct kept_t {
                int label;
                cand c;
            };
            std::vector<kept_t> kept;
            for (int j = 0; j < p.C; j++) {
                // The threshold starts again at nms for each class, so the decay in one class does
                // not reach the next.
                float t = p.nms;
                std::vector<cand> mine;
                for (const cand &c : cls[j]) {
                    auto area = [&](const cand &q) {
                        const float w = q.b[2] - q.b[0], h = q.b[3] - q.b[1];
                        // The small-class rule clamps the sides, so an inverted box has area 0.
                        // The large-class rule takes the plain product, which is negative with one
                        // inverted side and positive with two.
                        return small ? std::max(w, 0.0f) * std::max(h, 0.0f) : w * h;
                    };
                    // Under the small-class rule a box without positive area is dropped before any
                    // comparison and suppresses nothing. The large-class rule lets it through to
                    // the overlap test.
                    if (small && !(area(c) > 0)) continue;
                    bool keep = true;
                    // Compared with the kept boxes of this class alone: a suppressed box does not
                    // suppress others, and classes do not affect each other.
                    for (const cand &k : mine) {
                        const float iw =
                            std::max(std::min(k.b[2], c.b[2]) - std::max(k.b[0], c.b[0]), 0.0f);
                        const float ih =
                            std::max(std::min(k.b[3], c.b[3]) - std::max(k.b[1], c.b[1]), 0.0f);
                        const float inter = iw * ih, uni = area(k) + area(c) - inter;
                        // The two forms differ at equality. With overlap 0.75 and threshold 0.75,
                        // 0.75 * 1 > 0.75 is false, so the small-class form suppresses, while 0.75
                        // / 1 > 0.75 is false too and the ratio form keeps the box. The adaptive
                        // threshold t takes part in the ratio form, whose floor of 1e-6 avoids a
                        // division by zero for degenerate boxes.
                        if (small && !adaptive ? !(p.nms * uni > inter)
                                               : inter / std::max(uni, 1e-6f) > t)
                            keep = false;
                    }
                    if (!keep) continue;
                    mine.push_back(c);
                    kept.push_back({j, c});
                    // Decays after a kept box, and just while t is above 0.5. With nms 0.9 and eta
                    // 0.5 the first kept box brings it to 0.45, where it stays for the rest of the
                    // class.
                    if (p.eta < 1.0f && t > 0.5f) t *= p.eta;
                }
            }
            // kept is in class order here, so the first stable sort breaks equal scores in favour
            // of the lower class. After the cut the second one groups the survivors by class again
            // and preserves the descending scores inside each class. Both sorts must stay stable.
            if (p.keep > 0 && (int)kept.size() > p.keep) {
                std::stable_sort(kept.begin(), kept.end(), [](const kept_t &a, const kept_t &b) {
                    return a.c.score > b.c.score;
                });
                kept.resize(p.keep);
                std::stable_sort(kept.begin(), kept.end(),
                                 [](const kept_t &a, const kept_t &b) {
                                     return a.label < b.label;
                                 });
            }
            for (const kept_t &k : kept)
                out.push_back({{(float)n, (float)k.label, k.c.score, k.c.b[0], k.c.b[1], k.c.b[2],
                                k.c.b[3]}});
        }
    }
    // These records appear just when the whole batch has no detection. If one image of two has
    // detections, the other gets no record at all.
    if (out.empty())
        for (int n = 0; n < p.N; n++) out.push_back({{(float)n, -1, -1, -1, -1, -1, -1}});
    return out;
}

// ---- inputs --------------------------------------------------------------------------------

// Random priors in the unit square, small offsets, variances (0.1, 0.1, 0.2,
// 0.2); a score passes with probability pass (values in (conf, 1)).
inputs random_inputs(const params &p, unsigned seed, float pass) {
    // All values come from one generator in a fixed order. Adding, removing or moving a draw
    // changes the inputs behind every seed, and with them the minimum record counts that the tests
    // check.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0, 1), off(-1, 1);
    inputs in;
    const int lc = p.share ? 1 : p.Lc;
    if (p.layout == 0) {
        in.prior.resize((size_t)8 * p.P);
        for (int i = 0; i < p.P; i++) {
            // Corners below 0.8 and sizes below 0.2 keep the prior inside the unit square, and the
            // minimum size of 0.05 keeps its area positive.
            const float x = u(rng) * 0.8f, y = u(rng) * 0.8f;
            const float w = 0.05f + 0.15f * u(rng), h = 0.05f + 0.15f * u(rng);
            float *b = &in.prior[(size_t)4 * i];
            b[0] = x, b[1] = y, b[2] = x + w, b[3] = y + h;
            float *v = &in.prior[(size_t)4 * (p.P + i)];
            v[0] = v[1] = 0.1f, v[2] = v[3] = 0.2f;
        }
        // The floor of 1 leaves a valid buffer to upload even for a location class count below 1.
        in.loc.resize((size_t)p.N * p.P * std::max(lc, 1) * 4);
        for (float &v : in.loc) v = off(rng);
    } else {
        in.loc.resize((size_t)p.N * p.P * 4);
        for (size_t i = 0; i < in.loc.size(); i += 4) {
            const float x = u(rng) * 0.8f, y = u(rng) * 0.8f;
            in.loc[i] = x, in.loc[i + 1] = y;
            in.loc[i + 2] = x + 0.05f + 0.15f * u(rng), in.loc[i + 3] = y + 0.05f + 0.15f * u(rng);
        }
    }
    in.conf.resize((size_t)p.N * p.P * p.C);
    // The first draw decides whether the score passes, the second places it. With conf 0.5 a
    // passing score is 0.5 + 0.5 * u and a failing one 0.5 * u. A pass of 1 makes every score a
    // passing one and 0 makes none, because u lies in 0 to 1 with 1 excluded; a passing draw of
    // exactly 0 would land on the threshold and fail.
    for (float &v : in.conf) v = u(rng) < pass ? p.conf + (1 - p.conf) * u(rng) : p.conf * u(rng);
    return in;
}

qk_api_ssd_detect_out_t request_of(const params &p) {
    qk_api_ssd_detect_out_t r = {};
    r.loc_addr = kLoc;
    r.conf_addr = kConf;
    // Decoded boxes come without priors, so the request carries address 0 for them.
    r.prior_addr = p.layout == 0 ? kPrior : 0;
    r.output_addr = kOut;
    r.batch_num = p.N;
    r.num_priors = p.P;
    r.num_classes = p.C;
    r.num_loc_classes = p.Lc;
    r.share_location = p.share;
    r.background_label_id = p.bg;
    r.top_k = p.top_k;
    r.code_type = p.code;
    r.keep_top_k = p.keep;
    r.variance_encoded_in_target = p.var_enc;
    r.nms_threshold = p.nms;
    r.confidence_threshold = p.conf;
    r.eta = p.eta;
    r.box_layout = p.layout;
    return r;
}

// The dynamic entry with tensor specs; the count word goes to kCount.
struct kernel_args {
    // The whole struct travels as raw bytes in the launch message and is copied out again by
    // ssd_kernel, so its members must stay trivially copyable.
    params p;
    int32_t prior_w;  // shape[2] of the prior spec
};

// Rebuilds the case from the message, describes it with tensor specs and a layer spec, runs the
// entry, and puts the count in global memory where the test can read it. Inputs and records use
// the same addresses as the request path, so both share put_inputs and expect_records.
void ssd_kernel(const void *record) {
    kernel_args a;
    memcpy(&a, record, sizeof(a));
    const params &p = a.p;
    tpu_initialize();
    tensor_spec_t in[3] = {}, out[1] = {};
    in[0].addr = kLoc;
    in[0].dims = 3;
    in[0].shape[0] = p.N, in[0].shape[1] = p.P, in[0].shape[2] = 4;
    in[1].addr = kConf;
    // The confidences get an address and nothing else. Their dims and shape stay 0, so a correct
    // result shows that the counts came from the other specs.
    in[2].addr = p.layout == 0 ? kPrior : 0x5a5a5a5a00ull;
    // With decoded boxes the prior address points far outside the 256 MiB used here, so it does
    // not lead to any of the test's inputs.
    in[2].dims = 3;
    in[2].shape[0] = 1, in[2].shape[1] = 2, in[2].shape[2] = a.prior_w;
    out[0].addr = kOut;
    ssd_detect_out_spec_t s = {};
    s.num_classes = p.C;
    s.share_location = p.share;
    s.background_label_id = p.bg;
    s.code_type = p.code;
    s.variance_encoded_in_target = p.var_enc;
    s.keep_top_k = p.keep;
    s.confidence_threshold = p.conf;
    s.nms_threshold = p.nms;
    s.eta = p.eta;
    s.top_k = p.top_k;
    s.box_layout = p.layout;
    // The buffer is four bytes longer than the spec. The 0x5a filler makes a count word left
    // unwritten there read as 0x5a5a5a5a, which matches no expected count.
    uint8_t spec[sizeof(s) + 4];
    memcpy(spec, &s, sizeof(s));
    memset(spec + sizeof(s), 0x5a, 4);
    api_ssd_detect_out(in, out, spec);
    tpu_poll();
    memcpy(tpu_global_mem_addr(kCount), spec + SSD_DETECT_OUT_COUNT_OFFSET, 4);
    // The copy above goes through the kernel's own view of global memory; the flush makes the word
    // visible to the host before it reads kCount.
    tpu_flush_cache(kCount, 64);
}

void put_inputs(const inputs &in) {
    write_global(kLoc, in.loc);
    write_global(kConf, in.conf);
    // Without priors the region keeps what an earlier upload in the same test left there.
    if (!in.prior.empty()) write_global(kPrior, in.prior);
}

// Call this before the request, with the number of records expected, and expect_records after it.
// That is why the tests compute the reference before they run the layer.
void guard_output(size_t records) { qk_test::guard_records(kOut, records); }

void expect_records(const std::vector<rec> &want) { qk_test::expect_records_at(kOut, want); }

// After a request this register holds the number of records written, with the no-detection records
// counted too. The dynamic entry's count is read from kCount instead.
uint32_t count_register() { return cmodel_read_share_reg(SHARE_REG_MESSAGE_COUNT, 0); }

class SsdTest : public ::testing::Test {
protected:
    // GoogleTest runs this once per suite. SsdDeathTest is an alias of this class but a suite of
    // its own, so the kernel is registered for it as well.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, ssd_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // Turns the assert switch back on whatever state the test left it in, so the next test
        // does not inherit it.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
    static int32_t request(const params &p) {
        const qk_api_ssd_detect_out_t r = request_of(p);
        return qk_host_request(0, QK_API_ID_SSD_DETECT_OUT, &r, sizeof(r));
    }
    // One request against the reference; returns the records.
    static std::vector<rec> request_case(const params &p, const inputs &in, const char *what) {
        SCOPED_TRACE(what);
        put_inputs(in);
        // The record count must be known before the request, as guard_output needs it. The checks
        // are EXPECT, not ASSERT, since a function that returns a value cannot use the fatal form;
        // a failed request therefore still goes on to the comparison.
        const std::vector<rec> want = reference(p, in);
        guard_output(want.size());
        EXPECT_EQ(request(p), 0);
        EXPECT_EQ(count_register(), (uint32_t)want.size());
        expect_records(want);
        return want;
    }
};

// ---- the request -------------------------------------------------------------------------

TEST_F(SsdTest, RequestMatchesTheReference) {
    params p;
    p.N = 2;
    const inputs in = random_inputs(p, 5, 0.1f);
    put_inputs(in);
    const std::vector<rec> want = reference(p, in);
    // Guards against a vacuous pass: with few or no detections the comparison below would prove
    // little.
    ASSERT_GT(want.size(), 100u);
    guard_output(want.size());
    // Written out instead of using request_case, because the capture must enclose the request
    // alone for the two log lines checked below.
    testing::internal::CaptureStdout();
    ASSERT_EQ(request(p), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QK_API_ID_SSD_DETECT_OUT: qk_api_ssd_detect_out\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("exit api_route"), std::string::npos) << out;
    expect_records(want);
    EXPECT_EQ(count_register(), (uint32_t)want.size());
}

// Records whose candidates outnumber three per prior: every class passes
// every prior. The store holds them all and the detections come back.
TEST_F(SsdTest, EveryPriorPassingInEveryClass) {
    struct store_case {
        const char *name;
        params p;
        float score;  // every confidence, or 0: random passing scores
    };
    std::vector<store_case> cases;
    {
        params p;  // one image, 100 priors, 21 classes, top_k 100, keep_top_k 200
        // Twenty classes of 100 candidates make 2000, against the 300 that three per prior would
        // give. With equal scores 1/21, about 0.048 and above the 0.01 threshold, the order rests
        // on the prior index alone.
        p.top_k = 100;
        p.conf = 0.01f;
        cases.push_back({"equal scores 1/21", p, 1.0f / 21.0f});
    }
    {
        params p;
        p.C = 8;
        p.bg = -1;
        p.top_k = -1;
        p.keep = -1;
        cases.push_back({"no background, no cuts", p, 0.0f});
    }
    {
        params p;
        p.N = 2;
        p.P = 300;
        // A top_k of 150 leaves more than 100 candidates per class, which selects the large-class
        // rule.
        p.top_k = 150;
        p.keep = 500;
        cases.push_back({"large classes, two images", p, 0.0f});
    }
    for (const store_case &c : cases) {
        inputs in = random_inputs(c.p, 41, 1.0f);
        if (c.score > 0)
            for (float &v : in.conf) v = c.score;
        const std::vector<rec> want = request_case(c.p, in, c.name);
        // The no-detection fallback gives exactly N records, so a larger count proves real
        // detections.
        EXPECT_GT(want.size(), (size_t)c.p.N) << c.name;
    }
}

// Records whose candidates can outnumber what L2 SRAM holds for the store
// (every prior passing in 400 classes of 100 priors, in 41 classes of 1000
// priors with top_k 1000, or in 21 classes of 20000 priors over two slices,
// whose saved slices and overlaps would pass L2 SRAM): the classes go in
// passes, and the records equal the reference, cut by keep_top_k or all of
// them.
TEST_F(SsdTest, CandidatesBeyondTheStoreGoInClassPasses) {
    struct pass_case {
        const char *name;
        int32_t P, C, top_k, keep;
    };
    // Background class 0 takes no part, so the first two cases have 399 * 100 = 39900 candidates,
    // the third 40 * 1000 = 40000, and the last 20 * 1000 = 20000 after top_k.
    const pass_case cases[] = {
        {"400 classes, keep_top_k 200", 100, 400, 100, 200},
        {"400 classes, every record", 100, 400, 100, -1},
        {"41 classes of 1000 priors, keep_top_k 500", 1000, 41, 1000, 500},
        {"21 classes of 20000 priors in two slices, keep_top_k 200", 20000, 21, 1000, 200},
    };
    for (const pass_case &c : cases) {
        params p;
        p.P = c.P;
        p.C = c.C;
        p.top_k = c.top_k;
        p.keep = c.keep;
        p.conf = 0.01f;
        const inputs in = random_inputs(p, 43, 1.0f);
        const std::vector<rec> want = request_case(p, in, c.name);
        // The bound comes to 200 in all four cases: a keep of -1 is replaced by 1000 and then
        // limited to 200, and so is 500.
        EXPECT_GE(want.size(), (size_t)std::min(c.keep > 0 ? c.keep : 1000, 200)) << c.name;
    }
}

TEST_F(SsdTest, EdgesThroughTheRing) {
    params base;
    base.N = 2;
    // The blocks below change one setting at a time and reuse these inputs where the shape of the
    // data allows it.
    const inputs in = random_inputs(base, 7, 0.1f);
    {
        params p = base;
        p.keep = 0;
        const auto want = request_case(p, in, "keep_top_k 0");
        ASSERT_EQ(want.size(), 2u);
        EXPECT_EQ(want[1].v[0], 1.0f);
        EXPECT_EQ(want[1].v[6], -1.0f);
    }
    {
        inputs only1 = in;
        // Confidences are ordered by image first, so the first half belongs to image 0, and 0.1 is
        // below the threshold of 0.5. Image 0 then has no record at all, not even one of -1,
        // because image 1 has detections.
        std::fill(only1.conf.begin(), only1.conf.begin() + only1.conf.size() / 2, 0.1f);
        const auto want = request_case(base, only1, "detections in image 1 only");
        for (const rec &r : want) EXPECT_EQ(r.v[0], 1.0f);
    }
    {
        params p = base;
        p.top_k = -1;
        request_case(p, in, "top_k -1");
        p.top_k = 0;
        const auto none = request_case(p, in, "top_k 0");
        // No candidates survive in either image, so both get a no-detection record.
        EXPECT_EQ(none.size(), 2u);
        p.top_k = 3;
        request_case(p, in, "top_k 3");
    }
    {
        params p = base;
        p.bg = -1;
        const auto want = request_case(p, in, "background -1");
        EXPECT_TRUE(
            std::any_of(want.begin(), want.end(), [](const rec &r) { return r.v[1] == 0; }));
    }
    {
        params p = base;
        p.share = 0;
        // The confidences still have 21 columns per prior, but classes 2 to 20 must not appear in
        // the records.
        p.Lc = 2;
        p.bg = -1;
        const inputs two = random_inputs(p, 9, 0.3f);
        const auto want = request_case(p, two, "per-class locations");
        EXPECT_TRUE(
            std::all_of(want.begin(), want.end(), [](const rec &r) { return r.v[1] <= 1; }));
    }
    {
        params p = base;
        p.N = 1;
        inputs eq = random_inputs(p, 3, 0.0f);
        // Prior 17 equals the threshold in every class and must give nothing. Prior 18 exceeds it
        // in class 4 by the smallest float step and gives the one record.
        for (int j = 0; j < p.C; j++) eq.conf[(size_t)17 * p.C + j] = p.conf;
        eq.conf[(size_t)18 * p.C + 4] = std::nextafter(p.conf, 1.0f);
        const auto want = request_case(p, eq, "equal to the threshold");
        ASSERT_EQ(want.size(), 1u);
        EXPECT_EQ(want[0].v[1], 4.0f);
    }
    {
        // A threshold below the -1.0 padding of the lanes: every prior is a
        // candidate, the padding is none.
        params p = base;
        p.N = 1;
        p.P = 130;  // more than 100 per class: even degenerate boxes are kept
        p.C = 2;
        p.bg = -1;
        p.top_k = -1;
        p.keep = -1;
        // The scores are drawn from -2 to 1, so many of them lie below -1.0 and would be lost if
        // real scores were told from padding by value.
        p.conf = -2.0f;
        for (int layout : {0, 1}) {
            p.layout = layout;
            const inputs all = random_inputs(p, 17, 1.0f);
            const auto want = request_case(p, all, layout ? "below the padding, decoded"
                                                           : "below the padding");
            EXPECT_GT(want.size(), 100u);
        }
    }
    {
        params p = base;
        p.layout = 1;
        const inputs dec = random_inputs(p, 13, 0.1f);
        request_case(p, dec, "decoded boxes");
        // The same offsets are now used unscaled. An offset of 1 stretches a side by e, about
        // 2.72, where the variance 0.2 would give about 1.22.
        p.var_enc = 1;
        p.layout = 0;
        request_case(p, in, "variances in the target");
    }
}

TEST_F(SsdTest, ModelOffCountsNoCandidates) {
    params p;
    p.N = 3;
    put_inputs(random_inputs(p, 8, 0.1f));
    forbid_atomic_cmodel();
    // The inputs do hold passing scores, but with the model off they give no candidates. The count
    // of 3 is one no-detection record per image. The result is checked after the model is switched
    // back on.
    const int32_t ret = request(p);
    use_atomic_cmodel();
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(count_register(), 3u);
}

// ---- suppression rules ---------------------------------------------------------------------

// Decoded boxes: class 0 holds the listed boxes with descending scores; class
// 1 holds `crowd` far-apart boxes when crowd > 0.
inputs listed(params *p, const std::vector<std::array<float, 4>> &boxes, int crowd) {
    // Besides building the inputs this overwrites most of the case: layout, classes, background,
    // prior count, both cuts and the confidence threshold. nms, eta and N are left alone, so a
    // caller sets a different top_k or keep after this call, not before.
    p->layout = 1;
    p->C = 2;
    p->bg = -1;
    p->P = (int)boxes.size() + crowd;
    p->top_k = -1;
    p->keep = -1;
    p->conf = 0.1f;
    inputs in;
    in.loc.resize((size_t)4 * p->P);
    // A score of 0 is below the threshold of 0.1, so a box is a candidate just in the class that
    // is given a score for it.
    in.conf.assign((size_t)2 * p->P, 0.0f);
    for (size_t i = 0; i < boxes.size(); i++) {
        memcpy(&in.loc[4 * i], boxes[i].data(), 16);
        in.conf[i] = 0.9f - 0.01f * (float)i;
    }
    for (int c = 0; c < crowd; c++) {
        const size_t i = boxes.size() + c;
        // Unit boxes at x = 10, 12, 14 and so on leave gaps of 1, so none suppresses another. A
        // crowd of 101 serves to push the whole image, class 0 included, to the large-class rule.
        const float x = 10.0f + 2.0f * (float)c;
        in.loc[4 * i] = x, in.loc[4 * i + 1] = 10;
        in.loc[4 * i + 2] = x + 1, in.loc[4 * i + 3] = 11;
        in.conf[(size_t)p->P + i] = 0.5f;
    }
    return in;
}

size_t class0(const std::vector<rec> &r) {
    return (size_t)std::count_if(r.begin(), r.end(), [](const rec &x) { return x.v[1] == 0; });
}

TEST_F(SsdTest, SuppressionRules) {
    const std::vector<std::array<float, 4>> pair = {{0, 0, 1, 1}, {0, 0, 1, 0.75f}};
    params p;
    p.nms = 0.75f;
    // The two boxes overlap by exactly 0.75, the threshold: the small-class rule drops the second
    // and the large-class rule keeps it. request_case takes p by reference, so it sees the values
    // that listed writes while the arguments are evaluated.
    EXPECT_EQ(class0(request_case(p, listed(&p, pair, 0), "small classes")), 1u);
    EXPECT_EQ(class0(request_case(p, listed(&p, pair, 101), "a large class")), 2u);
    // The second box has zero width. The small-class rule drops it for its area, while the
    // large-class rule finds no overlap and keeps it.
    const std::vector<std::array<float, 4>> flat = {{0, 0, 1, 1}, {5, 5, 5, 6}};
    p.nms = 0.5f;
    EXPECT_EQ(class0(request_case(p, listed(&p, flat, 0), "degenerate, small")), 1u);
    EXPECT_EQ(class0(request_case(p, listed(&p, flat, 101), "degenerate, large")), 2u);
    // After the first box the threshold is 0.45: the second (overlap 0.5)
    // goes, the third (no overlap) stays and leaves 0.45 as it is, so the
    // fifth (overlap 0.4 with the third) stays while the fourth (0.48) goes.
    const std::vector<std::array<float, 4>> eta = {
        {0, 0, 1, 1}, {0, 0, 1, 0.5f}, {3, 0, 4, 1}, {3, 0, 4, 0.48f}, {3, 0, 4, 0.4f}};
    p.nms = 0.9f;
    p.eta = 0.5f;
    inputs in = listed(&p, eta, 0);
    // Class 1 repeats the boxes: it starts again at 0.9.
    for (size_t i = 0; i < eta.size(); i++) in.conf[(size_t)p.P + i] = in.conf[i];
    const auto r = request_case(p, in, "adaptive");
    EXPECT_EQ(class0(r), 3u);
    EXPECT_EQ(r.size(), 6u);
    // Boxes 0, 2 and 4 survive. Scores fall by 0.01 per box from 0.9, so the second and third
    // records carry 0.88 and 0.86.
    EXPECT_FLOAT_EQ(r[1].v[2], 0.88f);
    EXPECT_FLOAT_EQ(r[2].v[2], 0.86f);
}

// Three classes with the same three scores on far-apart boxes: the cut to 4
// takes the three 0.9 (class order among equal scores) and class 0's 0.8,
// and writes them by class: 0.9 and 0.8 of class 0, then 0.9 of classes 1
// and 2. Many images with none: one record per image.
TEST_F(SsdTest, CutOfEqualScoresAndManyEmptyImages) {
    params p;
    p.layout = 1;
    p.C = 3;
    p.bg = -1;
    p.P = 9;
    p.top_k = -1;
    p.keep = 4;
    p.conf = 0.1f;
    inputs in;
    in.conf.assign((size_t)p.C * p.P, 0.0f);
    for (int i = 0; i < p.P; i++) {
        const float x = 3.0f * (float)i;
        in.loc.insert(in.loc.end(), {x, 0, x + 1, 1});
        // Box i belongs to class i % 3 and has rank i / 3, so each class gets 0.9, 0.8 and 0.7.
        // Box 4, for example, is class 1 with 0.8, which loses its place in the cut to class 0's
        // equal score.
        in.conf[(size_t)(i % 3) * p.P + i] = 0.9f - 0.1f * (float)(i / 3);
    }
    const auto want = request_case(p, in, "equal scores");
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(want[1].v[1], 0.0f);
    EXPECT_FLOAT_EQ(want[1].v[2], 0.8f);
    EXPECT_EQ(want[3].v[1], 2.0f);
    p.N = 4100;
    // keep_top_k 0 gives one record per image whatever the scores are; the resizing just makes the
    // buffers long enough for 4100 images.
    p.keep = 0;
    in.loc.resize((size_t)4 * p.N * p.P);
    in.conf.resize((size_t)p.N * p.C * p.P);
    EXPECT_EQ(request_case(p, in, "4100 images without detections").size(), 4100u);
}

// ---- slices and capacity -------------------------------------------------------------------

TEST_F(SsdTest, TwoSlicesEqualTheReference) {
    params p;
    p.P = 20000;
    p.keep = 200;
    // A pass rate of 0.002 gives about 40 candidates per class from 20000 priors, below the
    // default top_k of 400.
    const inputs in = random_inputs(p, 21, 0.002f);
    const auto want = request_case(p, in, "20000 priors");
    EXPECT_GT(want.size(), 100u);
    // The five best of a class may come from either slice. Cutting each slice to five is not
    // enough: the merged list has to be cut again.
    p.top_k = 5;
    p.bg = -1;
    request_case(p, random_inputs(p, 22, 0.004f), "cut after the merge");
}

TEST_F(SsdTest, StoreFilledExactly) {
    params p;
    p.C = 8;
    p.bg = -1;
    // All 100 priors pass in each of the 8 classes and top_k leaves 40 of each, 320 candidates in
    // all.
    p.top_k = 40;
    p.keep = -1;
    inputs in = random_inputs(p, 31, 1.0f);
    request_case(p, in, "top_k 40");
}

// One class's passing priors outnumber what the class passes hold (top_k -1
// keeps them all, over two slices): the class goes alone, its slices merged
// as they come, and the records equal the reference.
TEST_F(SsdTest, OneClassBeyondTheStore) {
    struct big_case {
        const char *name;
        int32_t C, keep;
    };
    // C counts the background class, so 2 and 3 stand for one and two classes that give
    // candidates.
    const big_case cases[] = {
        {"one class of 20000 priors, every record", 2, -1},
        {"two classes of 20000 priors, keep_top_k 300", 3, 300},
    };
    for (const big_case &c : cases) {
        params p;
        p.P = 20000;
        p.C = c.C;
        p.top_k = -1;
        p.keep = c.keep;
        p.conf = 0.01f;
        const inputs in = random_inputs(p, 47, 1.0f);
        const std::vector<rec> want = request_case(p, in, c.name);
        EXPECT_GT(want.size(), 100u) << c.name;
    }
}

// A keep_top_k above every record an image can give never cuts, however
// much room its cut would take.
TEST_F(SsdTest, KeepTopKNoImageReaches) {
    params p;
    // With 20 classes and 100 priors an image can give at most 2000 records, far below 40000.
    p.keep = 40000;
    p.conf = 0.3f;
    const std::vector<rec> want = request_case(p, random_inputs(p, 49, 0.5f), "keep_top_k 40000");
    EXPECT_GT(want.size(), 100u);
}

// ---- the dynamic entry ---------------------------------------------------------------------

TEST_F(SsdTest, DynamicEntryTakesItsCountsFromTheSpecs) {
    for (int layout : {0, 1}) {
        SCOPED_TRACE(layout);
        kernel_args a = {};
        a.p.N = 2;
        a.p.layout = layout;
        // ssd_kernel does not pass Lc on, and the reference ignores it with shared locations, so
        // the odd 7 must leave no trace in the records.
        a.p.Lc = 7;  // the entry passes 1 with shared locations
        // With priors the width is 403, no multiple of four, though 403 / 4 still gives 100 in
        // whole numbers. With decoded boxes it is 5, which does not fit 100 priors, so the prior
        // count has to come from the locations.
        a.prior_w = layout == 0 ? 4 * a.p.P + 3 : 5;
        const inputs in = random_inputs(a.p, 41 + layout, 0.1f);
        put_inputs(in);
        const std::vector<rec> want = reference(a.p, in);
        guard_output(want.size());
        const std::vector<uint8_t> msg = qk_test::zelk_payload(kKernel, a);
        ASSERT_EQ(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()), 0);
        EXPECT_EQ(read_back<int32_t>(kCount, 1)[0], (int32_t)want.size());
        expect_records(want);
    }
}

// ---- refusals ------------------------------------------------------------------------------

using SsdDeathTest = SsdTest;

// Puts the log line of the route in front of an expected message. The argument must begin with its
// own ^, because its first character is dropped and the anchor moves to the new front.
std::string routed(const std::string &re) {
    return "^QK_API_ID_SSD_DETECT_OUT: qk_api_ssd_detect_out\n" + re.substr(1);
}

// Meant for the child process of a death test: switching the asserts off there leaves the parent's
// state alone. The return value is ignored because the process is expected to end inside the
// request.
void run_request(const params &p, bool switch_on) {
    if (!switch_on) forbid_atomic_cmodel_assert();
    const qk_api_ssd_detect_out_t r = request_of(p);
    qk_host_request(0, QK_API_ID_SSD_DETECT_OUT, &r, sizeof(r));
}

TEST_F(SsdDeathTest, ShortRecord) {
    const std::vector<uint8_t> rec(84, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_SSD_DETECT_OUT, rec.data(), 84)),
                testing::ExitedWithCode(233),
                routed(qk_test::request_re(kHeaderPath, "qk_api_ssd_detect_out",
                                           std::to_string(QK_API_SSD_DETECT_OUT_SIZE_CHECK_LINE),
                                           "size == sizeof(qk_api_ssd_detect_out_t)")));
}

TEST_F(SsdDeathTest, TopKAboveAThousand) {
    params p;
    // The limit applies to the parameter itself: with 100 priors no class could reach 1001
    // candidates, yet the request is refused.
    p.top_k = 1001;
    put_inputs(random_inputs(p, 1, 0.1f));
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(233),
                routed(qk_test::request_re(kLayerPath, "nodechip_ssd_detect_out", "[0-9]+",
                                           "top_k <= 1000")));
}

TEST_F(SsdTest, TopKClampedWithTheSwitchOff) {
    params p;
    const std::vector<std::array<float, 4>> none;
    inputs in = listed(&p, none, 1100);
    // Must follow listed, which sets top_k to -1.
    p.top_k = 1001;
    put_inputs(in);
    params ref = p;
    // The reference does not clamp, so it is given the clamped value. The 1100 boxes share the
    // score 0.5 and do not overlap, so the first 1000 by prior order remain.
    ref.top_k = 1000;
    const std::vector<rec> want = reference(ref, in);
    ASSERT_EQ(want.size(), 1000u);
    guard_output(want.size());
    forbid_atomic_cmodel_assert();
    EXPECT_EQ(request(p), 0);
    allow_atomic_cmodel_assert();
    EXPECT_EQ(count_register(), 1000u);
    expect_records(want);
}

TEST_F(SsdDeathTest, SharedLocationsWithTwoClasses) {
    params p;
    p.Lc = 2;
    put_inputs(random_inputs(p, 1, 0.1f));
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(233),
                routed(qk_test::request_re(kLayerPath, "nodechip_ssd_detect_out", "[0-9]+",
                                           "num_loc_classes == 1")));
}

TEST_F(SsdDeathTest, UndefinedLayoutsAndCodings) {
    params p;
    p.code = 1;
    // These cases end with code 255 whether the assert switch is on or off, unlike the parameter
    // checks above, which end with 233.
    for (bool on : {true, false})
        EXPECT_EXIT(QK_DEATH(run_request(p, on)), testing::ExitedWithCode(255),
                    routed(qk_test::assert_re(kLayerPath, "nodechip_ssd_detect_out", "[0-9]+",
                                              "code_type == 2", "the box planes are not written")));
    // The coding is set back to the accepted value so that the layout alone causes the exit.
    p.code = 2;
    p.layout = 2;
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kLayerPath, "nodechip_ssd_detect_out", "[0-9]+",
                                          "box_layout == 0 || box_layout == 1",
                                          "no boxes are loaded")));
}

// One class of 30000 passing priors kept whole (top_k -1): more than L2
// SRAM holds beside the suppression's and the records' buffers.
TEST_F(SsdDeathTest, ClassBeyondL2Sram) {
    params p;
    p.P = 30000;
    p.C = 2;
    p.top_k = -1;
    p.keep = -1;
    p.conf = 0.01f;
    // The expected message names exactly 30000 entries, so every score has to pass, which a pass
    // rate of 1 provides. The 28224 in it depends on the buffers that share L2 SRAM, so a change
    // to their sizes changes this text.
    put_inputs(random_inputs(p, 51, 1.0f));
    for (bool on : {true, false})
        EXPECT_EXIT(QK_DEATH(run_request(p, on)), testing::ExitedWithCode(255),
                    routed(qk_test::assert_re(kLayerPath, "nodechip_ssd_detect_out", "[0-9]+",
                                              "class_offsets[j] + k <= capacity",
                                              "0 + 30000 entries, the store holds 28224")));
}

TEST_F(SsdDeathTest, PlanWithoutRoom) {
    params p;
    // No inputs are written, as the expected exit does not depend on them. The two runs differ in
    // the switch: with asserts on the process ends with 233, with them off it ends with 255 and
    // another message.
    p.C = 5000;
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(233),
                routed(qk_test::request_re(kLayerPath, "nodechip_ssd_detect_out", "[0-9]+", "0")));
    EXPECT_EXIT(QK_DEATH(run_request(p, false)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kLayerPath, "nodechip_ssd_detect_out", "[0-9]+", "0",
                                          "none.")));
}


}  // namespace

}  // namespace host_ssd_detect_out_end_to_end_test
