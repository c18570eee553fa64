// The region proposal layer: the request of id 75 through the host runtime,
// and the layer and its dynamic-runtime entry through a test kernel
// registered by name. Every result is compared with a plain reference
// written here: textbook anchors, shifts, decode with + 1 extents, masks on
// the decoded size, clip, descending score order, greedy suppression with
// + 1 extents where equality suppresses, and the output caps.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "host/zelk_test_util.h"
#include "nodechip_proposal_layer.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

namespace host_proposal_layer_end_to_end_test {

namespace {

using qk_test::read_back;
using qk_test::write_global;

constexpr uint64_t kMem = 128ull << 20;
constexpr uint64_t G = 0x100000000ull;
// The regions lie at fixed distances in the 128 MiB: 32 MiB for scores, 64 for deltas, 4 for the
// image info, 10 each for records and score output, then the count. A larger test case has to stay
// within its region or it overwrites the next one.
constexpr uint64_t kScores = G;
constexpr uint64_t kDeltas = G + (32ull << 20);
constexpr uint64_t kInfo = G + (96ull << 20);
constexpr uint64_t kOut = G + (100ull << 20);
constexpr uint64_t kScoreOut = G + (110ull << 20);
constexpr uint64_t kCount = G + (120ull << 20);
constexpr uint32_t kGuard = 0xa5a5a5a5u;
constexpr const char *kKernel = "proposal_layer_test_kernel";
constexpr const char *kLayerPath = "firmware_core/src/global_layer/nodechip_proposal_layer";
constexpr const char *kHeaderPath = "firmware_core/include/nodechip_proposal_layer";

// This struct is embedded in kernel_args and copied as raw bytes to the kernel, so it must stay
// trivially copyable: no vectors, strings or pointers.
struct params {
    int32_t N = 1, H = 4, W = 4, feat_stride = 16, min_size = 16, pre = 6000, post = 300;
    float nms = 0.7f, score_thresh = 0.0f;
    int32_t base = 16, scales_num = 3, ratios_num = 3;
    float scales[5] = {8, 16, 32, 0, 0};
    float ratios[5] = {0.5f, 1.0f, 2.0f, 0, 0};
    int32_t output_score = 1;
    float im_h = 600, im_w = 800, im_scale = 1.0f;
    // Anchors per map position; the defaults give 3 * 3 = 9.
    int A() const { return scales_num * ratios_num; }
    size_t hw() const { return (size_t)H * W; }
};

struct rec {
    // The image index as a float, then x1, y1, x2, y2. The 20 bytes have no padding, so global
    // memory can be read straight into an array of these.
    float v[5];
};

// ---- reference ---------------------------------------------------------------------------

struct cand {
    float score, x1, y1, x2, y2;
};

// Base 16, ratio 0.5 and scale 8 as an example: sqrt(512) rounds to 23, 23 * 0.5 = 11.5 rounds to
// 12, and scaling gives 184 by 96. Around the centre 8 that is (-84, -40, 99, 55); the - 1 at the
// far corner matches the + 1 in the extents.
void ref_anchor(float ratio, float scale, int base, float out[4]) {
    const float size_ratio = (float)(base * base) / ratio;
    const float ws = roundf(sqrtf(size_ratio)), hs = roundf(ws * ratio);
    const float wa = ws * scale, ha = hs * scale, ctr = base * 0.5f;
    out[0] = ctr - 0.5f * wa;
    out[1] = ctr - 0.5f * ha;
    out[2] = ctr + 0.5f * wa - 1.0f;
    out[3] = ctr + 0.5f * ha - 1.0f;
}

// Candidates of image n in anchor-major, position order.
std::vector<cand> ref_candidates(const params &p, const std::vector<float> &scores,
                                 const std::vector<float> &deltas, int n, int row0, int rows) {
    const int A = p.A();
    const size_t hw = p.hw();
    std::vector<cand> out;
    // The smallest size is given for the unscaled image, so it is multiplied by the image scale
    // before it is compared with decoded extents.
    const float m = (float)p.min_size * p.im_scale;
    for (int a = 0; a < A; a++) {
        float an[4];
        // The ratio is the outer index and the scale the inner one: with three scales, anchor 4
        // has ratio 1 and scale 1. The scale is cut to an integer, as the direct kernel call
        // passes integer scales.
        ref_anchor(p.ratios[a / p.scales_num], (float)(int)p.scales[a % p.scales_num], p.base, an);
        // The position counts from the top of the whole map even when a block of rows is asked
        // for, so the y shift and the input offsets stay those of the absolute row.
        for (size_t q = (size_t)row0 * p.W; q < (size_t)(row0 + rows) * p.W; q++) {
            const float sx = (float)((int)(q % p.W) * p.feat_stride);
            const float sy = (float)((int)(q / p.W) * p.feat_stride);
            const float x1 = an[0] + sx, y1 = an[1] + sy, x2 = an[2] + sx, y2 = an[3] + sy;
            float w = x2 - x1 + 1.0f, h = y2 - y1 + 1.0f;
            float cx = x1 + 0.5f * w, cy = y1 + 0.5f * h;
            // Each anchor has four planes of hw values in a row, for x, y, width and height, and
            // each image has 4 * A such planes. Stepping by hw therefore moves from one delta to
            // the next at the same position.
            const float *d = deltas.data() + ((size_t)n * 4 * A + 4 * a) * hw + q;
            cx = cx + d[0] * w;
            cy = cy + d[hw] * h;
            w = w * expf(d[2 * hw]);
            h = h * expf(d[3 * hw]);
            // An image has 2 * A score planes; the first A are skipped and the candidate's score
            // comes from the second A.
            const float s = scores[((size_t)n * 2 * A + A + a) * hw + q];
            // The size test uses the decoded extents before clipping, so a box cut small by the
            // image edge can still pass. Equality passes, and the negated form also drops a
            // candidate whose values are NaN.
            if (!(w >= m && h >= m && s >= p.score_thresh)) continue;
            float bx1 = cx - 0.5f * w, by1 = cy - 0.5f * h;
            // The first corner is clamped at both ends, the second at the upper end alone. A box
            // left of the image therefore keeps a negative x2 while its x1 becomes 0, and its area
            // can be negative.
            float bx2 = bx1 + w, by2 = by1 + h;
            bx1 = std::min(std::max(bx1, 0.0f), p.im_w);
            by1 = std::min(std::max(by1, 0.0f), p.im_h);
            bx2 = std::min(bx2, p.im_w);
            by2 = std::min(by2, p.im_h);
            out.push_back({s, bx1, by1, bx2, by2});
        }
    }
    return out;
}

void top(std::vector<cand> *c, int pre) {
    // Equal scores keep their candidate order, so ties resolve the same way in each run. A pre of
    // 0 leaves the list at full length.
    std::stable_sort(c->begin(), c->end(),
                     [](const cand &a, const cand &b) { return a.score > b.score; });
    if (pre > 0 && (int)c->size() > pre) c->resize((size_t)pre);
}

// Greedy suppression in descending score order: + 1 extents, the area of
// non-positive extents not clamped, the first box always kept.
std::vector<cand> ref_nms(const std::vector<cand> &c, float thr, int maximum) {
    std::vector<cand> kept;
    auto area = [](const cand &b) { return (b.x2 - b.x1 + 1.0f) * (b.y2 - b.y1 + 1.0f); };
    for (size_t i = 0; i < c.size() && (int)kept.size() < maximum; i++) {
        if (i > 0 && !(area(c[i]) > 0)) continue;
        bool keep = true;
        for (const cand &k : kept) {
            const float iw = std::max(std::min(k.x2, c[i].x2) - std::max(k.x1, c[i].x1) + 1.0f, 0.0f);
            const float ih = std::max(std::min(k.y2, c[i].y2) - std::max(k.y1, c[i].y1) + 1.0f, 0.0f);
            const float inter = iw * ih;
            // The box goes as soon as the intersection reaches threshold times union. Two
            // identical boxes at threshold 1 compare area > area, which is false, so the later one
            // is suppressed.
            if (!((area(k) + area(c[i]) - inter) * thr > inter)) keep = false;
        }
        if (keep) kept.push_back(c[i]);
    }
    return kept;
}

// Records and scores of the whole batch. Maps of more than 8160 positions
// keep a top-N per block of block_rows map rows first.
void reference(const params &p, const std::vector<float> &scores, const std::vector<float> &deltas,
               std::vector<rec> *recs, std::vector<float> *out_scores, int block_rows = 0) {
    const int pre = std::max(p.pre, 0);
    for (int n = 0; n < p.N; n++) {
        std::vector<cand> c;
        if (block_rows == 0) {
            c = ref_candidates(p, scores, deltas, n, 0, p.H);
        } else {
            for (int r0 = 0; r0 < p.H; r0 += block_rows) {
                std::vector<cand> b =
                    ref_candidates(p, scores, deltas, n, r0, std::min(block_rows, p.H - r0));
                // Each block is cut to its own best pre entries, and the joined list is sorted and
                // cut again afterwards. Boxes with equal scores then follow block order before
                // anchor order, unlike in the whole-map path.
                top(&b, pre);
                c.insert(c.end(), b.begin(), b.end());
            }
        }
        top(&c, pre);
        // A post count of 0 or less means up to 16000 kept boxes. The cut to 1000 comes afterwards
        // and applies to each image, not to the batch.
        std::vector<cand> k = ref_nms(c, p.nms, p.post > 0 ? p.post : 16000);
        if (k.size() > 1000) k.resize(1000);
        for (const cand &b : k) {
            // Records of all images follow each other without gaps; an image that keeps nothing
            // adds no entry.
            recs->push_back({{(float)n, b.x1, b.y1, b.x2, b.y2}});
            out_scores->push_back(b.score);
        }
    }
}

// ---- inputs and roads ---------------------------------------------------------------------

struct inputs {
    std::vector<float> scores, deltas;
};

// One generator fills the scores first and then the deltas, so the seed, the sizes and this order
// together fix the data. Changing any of them changes the inputs of tests that expect a certain
// number of survivors.
inputs random_inputs(const params &p, unsigned seed, float delta_range = 0.2f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> s(0.0f, 1.0f), d(-delta_range, delta_range);
    inputs in;
    in.scores.resize((size_t)p.N * 2 * p.A() * p.hw());
    in.deltas.resize((size_t)p.N * 4 * p.A() * p.hw());
    for (float &v : in.scores) v = s(rng);
    for (float &v : in.deltas) v = d(rng);
    return in;
}

void put(const params &p, const inputs &in) {
    write_global(kScores, in.scores);
    write_global(kDeltas, in.deltas);
    // The info is read as height, width, scale, in that order.
    write_global(kInfo, std::vector<float>{p.im_h, p.im_w, p.im_scale});
}

qk_api_proposal_t request_of(const params &p) {
    qk_api_proposal_t r = {};
    r.input_addrs[0] = kScores;
    r.input_addrs[1] = kDeltas;
    r.input_addrs[2] = kInfo;
    r.feat_stride = p.feat_stride;
    r.min_size = p.min_size;
    r.pre_nms_topN = p.pre;
    r.post_nms_topN = p.post;
    r.nms_thresh = p.nms;
    r.score_thresh = p.score_thresh;
    r.base_size = p.base;
    r.scales_num = p.scales_num;
    r.ratios_num = p.ratios_num;
    memcpy(r.anchor_scales, p.scales, sizeof(r.anchor_scales));
    memcpy(r.anchor_ratios, p.ratios, sizeof(r.anchor_ratios));
    r.batch_num = p.N;
    r.map_height = p.H;
    r.map_width = p.W;
    // The reserved field gets a nonzero value, so the results are compared with it set.
    r.reserved = 0x7777;
    r.output_score = p.output_score;
    r.output_addr = kOut;
    // The score address is filled in even when score output is off; expect_output then checks that
    // nothing was written there.
    r.score_output_addr = kScoreOut;
    return r;
}

struct kernel_args {
    params p;
    int32_t api_entry;  // 1: api_proposal_layer with tensor specs
    int32_t deltas_channels;  // the deltas' shape[1] given to the entry; 0: 4A
};

// The layer directly or through the dynamic entry; the count goes to kCount.
void proposal_kernel(const void *record) {
    kernel_args k;
    memcpy(&k, record, sizeof(k));
    const params &p = k.p;
    // Neither path is expected to report a negative count, so -7 in kCount means that the layer
    // did not store one.
    int32_t count = -7;
    int32_t scales[5];
    for (int i = 0; i < 5; i++) scales[i] = (int32_t)p.scales[i];
    tpu_initialize();
    if (k.api_entry) {
        tensor_spec_t in[3] = {}, out[2] = {};
        // The second entry can be replaced by a wrong channel count, which is how the shape check
        // of the dynamic entry is reached.
        const int shapes[2] = {2 * p.A(), k.deltas_channels ? k.deltas_channels : 4 * p.A()};
        const uint64_t addrs[2] = {kScores, kDeltas};
        for (int j = 0; j < 2; j++) {
            in[j].addr = addrs[j];
            in[j].dims = 4;
            in[j].shape[0] = p.N;
            in[j].shape[1] = shapes[j];
            in[j].shape[2] = p.H;
            in[j].shape[3] = p.W;
        }
        in[2].addr = kInfo;
        out[0].addr = kOut;
        out[1].addr = kScoreOut;
        proposal_layer_spec_t s = {};
        s.feat_stride = p.feat_stride;
        s.min_size = p.min_size;
        s.pre_nms_topN = p.pre;
        s.post_nms_topN = p.post;
        s.nms_thresh = p.nms;
        s.score_thresh = p.score_thresh;
        s.base_size = p.base;
        s.scales_num = p.scales_num;
        s.ratios_num = p.ratios_num;
        memcpy(s.anchor_scales, scales, sizeof(scales));
        memcpy(s.anchor_ratios, p.ratios, sizeof(s.anchor_ratios));
        s.output_score = p.output_score;
        // The count comes back behind the spec, so the buffer is four bytes longer than the
        // struct. Those bytes start as 0x5a, so a count that is not stored reads as 0x5a5a5a5a and
        // fails the comparison.
        uint8_t spec[sizeof(s) + 4];
        memcpy(spec, &s, sizeof(s));
        memset(spec + sizeof(s), 0x5a, 4);
        api_proposal_layer(in, out, spec);
        memcpy(&count, spec + PROPOSAL_LAYER_COUNT_OFFSET, 4);
    } else {
        const global_addr_t addrs[3] = {kScores, kDeltas, kInfo};
        nodechip_proposal_layer(addrs, p.feat_stride, p.min_size, p.pre, p.post, p.nms,
                                p.score_thresh, p.base, p.scales_num, p.ratios_num, scales,
                                p.ratios, p.N, p.H, p.W, &count, p.output_score, kOut,
                                p.output_score ? kScoreOut : 0, 0);
    }
    // The engines must be done before the kernel ends, since the host reads the records as soon as
    // the request returns.
    tpu_poll();
    memcpy(tpu_global_mem_addr(kCount), &count, 4);
    // The count is written by the processor through its own mapping of global memory; the flush
    // brings it out to where the host reads it.
    tpu_flush_cache(kCount, 64);
}

// Records take five words each and scores one, with 16 more words behind both. The guards also
// cover the expected records, so one that is left out does not pass with data from an earlier run.
void guard(size_t records) {
    write_global(kOut, std::vector<uint32_t>(records * 5 + 16, kGuard));
    write_global(kScoreOut, std::vector<uint32_t>(records + 16, kGuard));
}

// Inputs written, the reference of the case and the guards behind it.
void prepare(const params &p, const inputs &in, std::vector<rec> *want, std::vector<float> *scores,
             int block_rows = 0) {
    put(p, in);
    // The reference has to run before the guards, because its record count sets their size.
    reference(p, in.scores, in.deltas, want, scores, block_rows);
    guard(want->size());
}

void expect_output(const std::vector<rec> &want, const std::vector<float> &scores,
                   bool with_scores = true) {
    const std::vector<rec> got = read_back<rec>(kOut, want.size());
    for (size_t i = 0; i < want.size(); i++)
        for (int k = 0; k < 5; k++)
            ASSERT_NEAR(got[i].v[k], want[i].v[k], fabsf(want[i].v[k]) * 1e-5f + 1e-4f)
                << "record " << i << " value " << k;
    // A record is 20 bytes, so these five words are the place of one record too many.
    for (uint32_t v : read_back<uint32_t>(kOut + 20 * want.size(), 5))
        ASSERT_EQ(v, kGuard) << "past " << want.size() << " records";
    const std::vector<float> got_s = read_back<float>(kScoreOut, scores.size());
    if (with_scores) {
        // A score is passed through unchanged from input to output, so it has to match exactly.
        for (size_t i = 0; i < scores.size(); i++) ASSERT_EQ(got_s[i], scores[i]) << "score " << i;
        EXPECT_EQ(read_back<uint32_t>(kScoreOut + 4 * scores.size(), 1)[0], kGuard);
    } else {
        // With score output off the whole range, and four words behind it, must still hold the
        // guard.
        for (uint32_t v : read_back<uint32_t>(kScoreOut, scores.size() + 4)) ASSERT_EQ(v, kGuard);
    }
}

class ProposalTest : public ::testing::Test {
protected:
    // The kernel is registered once for the suite, before the first device is opened; kernel()
    // then finds it by its name.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, proposal_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        // The switch is turned back on first, so the device closes under the same setting whatever
        // the test has done with it.
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
    static int32_t request(const params &p) {
        const qk_api_proposal_t r = request_of(p);
        return qk_host_request(0, QK_API_ID_PROPOSAL_LAYER, &r, sizeof(r));
    }
    static int32_t kernel(const params &p, bool api_entry = false, int deltas_channels = 0) {
        kernel_args k = {};
        k.p = p;
        k.api_entry = api_entry ? 1 : 0;
        k.deltas_channels = deltas_channels;
        const std::vector<uint8_t> msg = qk_test::zelk_payload(kKernel, k);
        // This helper returns a value, so the check is an EXPECT; after a failed request the count
        // is still read and compared by the caller.
        EXPECT_EQ(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()), 0);
        return read_back<int32_t>(kCount, 1)[0];
    }
    // One case through the request (the count from share register 3) or the
    // kernel, against the reference.
    static void run_case(const params &p, const inputs &in, bool through_request,
                         int block_rows = 0, size_t *records = nullptr) {
        std::vector<rec> want;
        std::vector<float> scores;
        prepare(p, in, &want, &scores, block_rows);
        if (through_request) {
            ASSERT_EQ(request(p), 0);
            EXPECT_EQ(qk_host_result_count(0), (uint32_t)want.size());
        } else {
            EXPECT_EQ(kernel(p), (int32_t)want.size());
        }
        expect_output(want, scores, p.output_score != 0);
        // The number is handed out at the very end. If the request itself fails, the function has
        // returned by then and the caller's variable keeps its old value.
        if (records) *records = want.size();
    }
};

// ---- the request -------------------------------------------------------------------------

TEST_F(ProposalTest, RequestMatchesTheReference) {
    params p;
    p.N = 2;
    p.H = 38;
    p.W = 50;
    const inputs in = random_inputs(p, 7);
    std::vector<rec> want;
    std::vector<float> scores;
    prepare(p, in, &want, &scores);
    // Both images have 1900 * 9 = 17100 possible candidates and reach the limit of 300, so this
    // pins the case to full output before the layer runs.
    ASSERT_EQ(want.size(), 600u);
    testing::internal::CaptureStdout();
    ASSERT_EQ(request(p), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QK_API_ID_PROPOSAL_LAYER: qk_api_proposal_layer\n"), std::string::npos)
        << out;
    expect_output(want, scores);
    EXPECT_EQ(qk_host_result_count(0), 600u);
}

// ---- groups ------------------------------------------------------------------------------

TEST_F(ProposalTest, GroupsOfSixtyFourDivA) {
    params p;
    // With nine anchors a group holds 64 / 9 = 7 images, so 15 images make groups of 7, 7 and 1
    // and the last one is not full.
    p.N = 15;
    p.H = 6;
    p.W = 7;
    p.post = 12;
    p.im_h = 100;
    p.im_w = 120;
    p.min_size = 4;
    const inputs in = random_inputs(p, 3);
    std::vector<rec> want;
    std::vector<float> scores;
    reference(p, in.scores, in.deltas, &want, &scores);
    // The last image must keep at least one box; otherwise the last group would leave no trace in
    // the output and the case would prove nothing about it.
    ASSERT_EQ(want.back().v[0], 14.0f);
    run_case(p, in, true);
    // A = 4 with 20 images: groups of 16 and 4 (six arrays of 16 x 800
    // bytes each).
    params q = p;
    q.N = 20;
    // 200 entries of four bytes are the 800 bytes per image named above.
    q.pre = 200;
    q.scales_num = 2;
    q.ratios_num = 2;
    q.scales[0] = 4, q.scales[1] = 6;
    q.ratios[0] = 0.7f, q.ratios[1] = 1.3f;
    run_case(q, random_inputs(q, 4), false);
}

// ---- output caps -------------------------------------------------------------------------

// One 16 x 16 anchor per position at stride 16 and zero deltas: the boxes
// tile the image, none overlaps another, every one survives.
params tiling(int H, int W) {
    // The anchor is (0, 0, 15, 15), and decoding with zero deltas gives (0, 0, 16, 16). Neighbours
    // share an edge, which the + 1 extents count as 17 against a union of 561, far below the
    // threshold of 0.7.
    params p;
    p.H = H;
    p.W = W;
    p.scales_num = p.ratios_num = 1;
    p.scales[0] = 1;
    p.ratios[0] = 1.0f;
    // The image has exactly the size of the tiled area, so clipping changes no box.
    p.im_h = 16.0f * H;
    p.im_w = 16.0f * W;
    // The boxes are 16 wide, so they pass the size test by equality.
    p.min_size = 16;
    return p;
}

inputs zero_deltas(const params &p, unsigned seed) {
    inputs in = random_inputs(p, seed);
    std::fill(in.deltas.begin(), in.deltas.end(), 0.0f);
    return in;
}

TEST_F(ProposalTest, OutputCaps) {
    params p = tiling(80, 63);  // 5040 survivors
    const inputs in = zero_deltas(p, 5);
    size_t records = 0;
    p.post = 0;
    // All 5040 boxes pass the pre limit of 6000 and survive suppression, so the cut to 1000 is
    // what decides here; with post set to 300 that smaller limit takes over.
    run_case(p, in, true, 0, &records);
    EXPECT_EQ(records, 1000u);
    p.post = 300;
    run_case(p, in, true, 0, &records);
    EXPECT_EQ(records, 300u);
}

// The best 1100 boxes are moved onto one place: round 0 keeps only the
// first of them, and the 500 others reach the output through the
// compaction into a second round.
TEST_F(ProposalTest, SuppressionAcrossRounds) {
    params p = tiling(40, 40);
    p.post = 0;
    inputs in = zero_deltas(p, 17);
    const size_t hw = p.hw();
    for (size_t q = 0; q < hw; q++) {
        // Scores fall strictly with the position and the steps of 1 / 2048 are exact in float, so
        // there are no ties and the moved boxes are the first 1100 in the order.
        in.scores[hw + q] = 1.0f - (float)q / 2048.0f;
        if (q >= 1100) continue;
        // A delta of minus the column times the width 16 undoes the shift. Position 45 is column
        // 5, row 1, with its centre at (88, 24); deltas of -5 and -1 bring it to (8, 8), the place
        // of position 0.
        in.deltas[q] = -(float)(q % p.W);
        in.deltas[hw + q] = -(float)(q / p.W);
    }
    size_t records = 0;
    run_case(p, in, true, 0, &records);
    // One box stands for the 1100 on the same place, and the other 1600 - 1100 = 500 all survive.
    EXPECT_EQ(records, 501u);
}

// 100 survivors go through the processor, 101 through the DMA engine: the
// first 100 records are the same either way.
TEST_F(ProposalTest, ProcessorAndEngineRecordsAgree) {
    // 132 positions leave enough survivors for both limits, 100 and 101.
    params p = tiling(12, 11);
    const inputs in = zero_deltas(p, 6);
    std::vector<std::vector<uint32_t>> bits;
    for (int post : {100, 101}) {
        p.post = post;
        run_case(p, in, false);
        // Five words for each of the first 100 records. They are compared as bits, so even a
        // difference that the tolerance of expect_output accepts would fail here.
        bits.push_back(read_back<uint32_t>(kOut, 500));
    }
    EXPECT_EQ(bits[0], bits[1]);
    // The post limit is still 101 from the loop, so this repeats the longer case without score
    // output and checks that the score area stays untouched.
    p.output_score = 0;
    run_case(p, in, true);
}

// Image 1 has no candidate; images 0 and 2 keep 3 and 2.
TEST_F(ProposalTest, ImagesWithoutCandidatesTakeNoSpace) {
    params p = tiling(4, 4);
    p.N = 3;
    p.score_thresh = 0.5f;
    inputs in = zero_deltas(p, 8);
    std::fill(in.scores.begin(), in.scores.end(), 0.25f);
    const size_t hw = p.hw();
    const int pass[3] = {3, 0, 2};
    // With one anchor each image has two planes, so 2 * n + 1 is the scoring plane of image n. The
    // chosen positions 0, 5 and 10 get 0.9, 0.8 and 0.7, while the rest stay at 0.25, below the
    // threshold.
    for (int n = 0; n < 3; n++)
        for (int i = 0; i < pass[n]; i++) in.scores[(2 * n + 1) * hw + 5 * i] = 0.9f - 0.1f * i;
    std::vector<rec> want;
    std::vector<float> scores;
    reference(p, in.scores, in.deltas, &want, &scores);
    ASSERT_EQ(want.size(), 5u);
    // The last record of image 0 is directly followed by the first of image 2.
    EXPECT_EQ(want[2].v[0], 0.0f);
    EXPECT_EQ(want[3].v[0], 2.0f);
    run_case(p, in, true);
    EXPECT_EQ(qk_host_result_count(0), 5u);
}

// ---- filter edges ------------------------------------------------------------------------

TEST_F(ProposalTest, FilterEdges) {
    params p = tiling(2, 4);
    p.N = 2;
    p.min_size = 8;
    p.im_scale = 2.0f;  // m = 16: the undecoded width 16 passes
    p.score_thresh = 0.5f;
    // At threshold 1 a box is suppressed when its intersection reaches the full union, so the
    // filters and not the overlaps decide what is left.
    p.nms = 1.0f;
    p.im_w = 60.0f;
    inputs in = zero_deltas(p, 9);
    const size_t hw = p.hw();
    for (size_t q = 0; q < hw; q++) {
        in.scores[hw + q] = 0.5f + 0.01f * (float)q;  // image 0
        in.scores[3 * hw + q] = 0.25f;                // image 1
    }
    in.scores[hw + 6] = 0.4999f;                  // below the threshold
    // Position 3 spans 48 to 64. Half a width moves it to 56 to 72, and clipping at 60 leaves 56
    // to 60.
    in.deltas[0 * hw + 3] = 0.5f;                 // x moves past the right edge
    in.deltas[2 * hw + 5] = logf(15.9f / 16.0f);  // narrower than m
    // Image 1: one box wholly left of the image; kept, as the first box,
    // whatever its area.
    in.scores[3 * hw + 4] = 0.75f;
    // This is the x plane of image 1. Position 4 is in column 0, so three widths to the left put
    // the box at -48 to -32; x1 is clamped to 0 and x2 stays -32.
    in.deltas[4 * hw + 4] = -3.0f;
    std::vector<rec> want;
    std::vector<float> scores;
    prepare(p, in, &want, &scores);
    // Image 0 loses positions 5 and 6 and keeps six of eight; image 1 adds the one box above its
    // threshold.
    ASSERT_EQ(want.size(), 7u);
    ASSERT_EQ(request(p), 0);
    expect_output(want, scores);
    const std::vector<rec> got = read_back<rec>(kOut, want.size());
    // Records come in score order, so the clipped box is looked up by its coordinates and not by
    // its index.
    bool right = false;
    for (size_t i = 0; i < 6; i++)
        if (got[i].v[3] == 60.0f && got[i].v[1] > 40.0f) right = true;
    EXPECT_TRUE(right);
    EXPECT_EQ(got[6].v[0], 1.0f);
    EXPECT_EQ(got[6].v[1], 0.0f);
    EXPECT_EQ(got[6].v[3], -32.0f);
    // A score equal to the threshold and the width m itself survive.
    EXPECT_EQ(scores[5], 0.5f);
}

// 200 x 50 positions: four blocks of 65 rows, each with the y shifts of its
// absolute rows.
TEST_F(ProposalTest, BlockStageMatchesTheReference) {
    params p;
    p.H = 200;
    p.W = 50;
    // The 10000 positions are split into blocks of 65, 65, 65 and 5 rows. Each block can offer up
    // to 1000 candidates, and the joined list is cut to 1000 again.
    p.pre = 1000;
    p.post = 150;
    p.im_h = 3200;
    p.im_w = 800;
    p.feat_stride = 16;
    run_case(p, random_inputs(p, 12), true, 65);
}

// ---- the dynamic entry -------------------------------------------------------------------

TEST_F(ProposalTest, DynamicEntryStoresTheCount) {
    params p;
    p.N = 2;
    p.H = 5;
    p.W = 6;
    p.post = 20;
    const inputs in = random_inputs(p, 13);
    std::vector<rec> want;
    std::vector<float> scores;
    prepare(p, in, &want, &scores);
    // The count checked here was read from the bytes behind the spec, not from an output argument
    // as in the direct call.
    EXPECT_EQ(kernel(p, true), (int32_t)want.size());
    expect_output(want, scores);
}

// ---- refusals ----------------------------------------------------------------------------

using ProposalDeathTest = ProposalTest;

// The routing line is printed before the refusal, so the pattern is anchored to that line and the
// start anchor of the inner pattern is taken off.
std::string routed(const std::string &re) {
    return "^QK_API_ID_PROPOSAL_LAYER: qk_api_proposal_layer\n" + re.substr(1);
}

// Meant for the child process of a death test: the switch change ends with that process, and the
// result is dropped because the call is expected to exit before it returns.
void run_request(const params &p, bool switch_on) {
    if (!switch_on) forbid_atomic_cmodel_assert();
    const qk_api_proposal_t r = request_of(p);
    qk_host_request(0, QK_API_ID_PROPOSAL_LAYER, &r, sizeof(r));
}

TEST_F(ProposalDeathTest, DynamicEntryShapeCheck) {
    params p;
    // Nine anchors need 4 * 9 = 36 delta channels; 35 breaks the rule by one.
    EXPECT_EXIT(QK_DEATH(kernel(p, true, 35)), testing::ExitedWithCode(233),
                "^QK_API_ZELK: qk_api_zelk\n" + qk_test::request_re(kLayerPath, "api_proposal_layer", "[0-9]+",
                                    "(input_specs + 1)->shape[1] == (spec->scales_num * "
                                    "spec->ratios_num) * 4").substr(1));
}

TEST_F(ProposalDeathTest, ShortRecord) {
    // The record is all zeros and the expected refusal concerns its length, so the size check has
    // to come before the fields are looked at.
    const std::vector<uint8_t> rec(132, 0);
    EXPECT_EXIT(QK_DEATH(qk_host_request(0, QK_API_ID_PROPOSAL_LAYER, rec.data(), 132)),
                testing::ExitedWithCode(233),
                routed(qk_test::request_re(kHeaderPath, "qk_api_proposal_layer", "[0-9]+",
                                           "size == sizeof(qk_api_proposal_t)")));
}

TEST_F(ProposalDeathTest, WholeMapLimitWithoutPreNms) {
    params p;
    p.scales_num = p.ratios_num = 1;
    p.scales[0] = 8;
    p.ratios[0] = 1.0f;
    p.pre = 0;
    p.post = 5;
    p.H = 160;
    p.W = 51;  // 8160 positions: the whole-map stage
    // With pre at 0 every passing candidate goes on, so the threshold is set high: about one in a
    // thousand of the 8160 scores passes.
    p.score_thresh = 0.999f;
    p.im_h = 2600;
    p.im_w = 820;
    run_case(p, random_inputs(p, 14), true);
    // Not one row of 8160 positions fits beside the proposals.
    p.pre = 10;
    // The number of positions is the same as before, but they now form a single row, which cannot
    // be divided into smaller blocks of rows.
    p.H = 1;
    p.W = 8160;
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kLayerPath, "nodechip_proposal_layer", "[0-9]+",
                                          "one map row fits local memory",
                                          "map_width=8160, free=130688 bytes")));
    p.pre = 0;
    p.W = 1;
    // One position above 8160 calls for the block stage, which keeps a top-N per block and so
    // cannot work with a pre of 0. The failed expression is a plain 0, hence the short pattern.
    p.H = 8161;
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(233),
                routed(qk_test::request_re(kLayerPath, "nodechip_proposal_layer", "[0-9]+", "0")));
}

// A map of 2^31 - 1 by 2^31 - 1 positions: the 32-bit delta offsets are
// refused, compared without forming the product (before, it passed 64 bits
// and wrapped, so the check let the map through).
TEST_F(ProposalDeathTest, VastMapIsRefusedWithoutOverflow) {
    params p;
    p.scales_num = p.ratios_num = 1;
    p.scales[0] = 8;
    p.ratios[0] = 1.0f;
    p.pre = 10;
    // Four times this area is 2^64 - 2^34 + 4. Wrapped into a signed 64-bit number it is negative,
    // and a comparison with INT32_MAX would pass.
    p.H = p.W = 0x7fffffff;
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(
                    kLayerPath, "nodechip_proposal_layer", "[0-9]+",
                    "4 * anchors_num * map_height * map_width <= INT32_MAX",
                    "anchors_num=1, map_height=2147483647, map_width=2147483647")));
}

TEST_F(ProposalDeathTest, BetAndSuppressionLimits) {
    params p;
    p.H = 36;
    p.W = 50;  // 1800 positions, 9 anchors: 16200 candidates
    p.im_h = 10000;
    // A large image, a smallest size of 0 and a threshold of 0 let all 16200 candidates through,
    // well above the 40 % that the bet allows.
    p.im_w = 10000;
    p.min_size = 0;
    p.pre = 0;
    inputs in = random_inputs(p, 15);
    put(p, in);
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(233),
                routed(qk_test::request_re(
                    kLayerPath, "nodechip_proposal_layer", "[0-9]+",
                    "!(pre_nms_topN == 0 && total_filtered_box * 4 > buff_scale * batch_num * "
                    "(((anchors_num * map_height * map_width * 4) + ((__typeof__(anchors_num * "
                    "map_height * map_width * 4))(alignment)-1)) & ~((__typeof__(anchors_num * "
                    "map_height * map_width * 4))(alignment)-1)))")));
    // With the switch off the bet still holds, in the unconditional form.
    EXPECT_EXIT(QK_DEATH(run_request(p, false)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kLayerPath, "nodechip_proposal_layer", "[0-9]+",
                                          "!(pre_nms_topN == 0 && total_filtered_box * 4 > "
                                          "buff_scale * batch_num * (((anchors_num * map_height "
                                          "* map_width * 4) + ((__typeof__(anchors_num * "
                                          "map_height * map_width * 4))(alignment)-1)) & "
                                          "~((__typeof__(anchors_num * map_height * map_width * "
                                          "4))(alignment)-1)))",
                                          "none.")));
    // A nonzero pre takes the bet out of play. It is larger than 16200, so nothing is cut and the
    // suppression step meets more than its 16000 proposals.
    p.pre = 20000;
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(233),
                routed(qk_test::request_re(kLayerPath, "nms_v2", "[0-9]+",
                                           "proposal_size <= (16000)")));
    EXPECT_EXIT(QK_DEATH(run_request(p, false)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kLayerPath, "nms_v2", "[0-9]+",
                                          "proposal_size <= (16000)", "none.")));
}

// A negative pre_nms_topN keeps every candidate, as 0 does; a map without
// positions writes nothing and reports 0.
TEST_F(ProposalTest, NegativePreAndEmptyMaps) {
    params p;
    p.H = 5;
    p.W = 4;
    p.pre = -3;
    p.post = 0;
    p.min_size = 1;
    p.score_thresh = 0.8f;  // about a fifth pass, inside the bet of 40 %
    // Of the 5 * 4 * 9 = 180 candidates about 36 pass, and the bet's limit is 72.
    run_case(p, random_inputs(p, 16), true);
    p.H = 0;
    // The run before has written records here, so the guard is renewed before the empty map is
    // posted.
    guard(1);
    ASSERT_EQ(request(p), 0);
    EXPECT_EQ(qk_host_result_count(0), 0u);
    EXPECT_EQ(read_back<uint32_t>(kOut, 1)[0], kGuard);
}

// The largest batch: the group count is a 64-bit ceiling. Once the first
// group's first slice has moved, the batch's deltas (2^31 - 1 images of
// four) are checked whole and refused, before a later group runs.
TEST_F(ProposalDeathTest, LargestBatchIsRefusedOnceItsFirstSliceHasMoved) {
    params p;
    p.H = p.W = 1;
    p.scales_num = p.ratios_num = 1;
    p.scales[0] = 8;
    p.ratios[0] = 1.0f;
    p.pre = 10;
    qk_api_proposal_t r = request_of(p);
    // Rounding up as (2147483647 + 63) / 64 does not fit 32 bits; in 64 bits it gives 33554432
    // groups.
    r.batch_num = 2147483647;
    // Group 0 (64 images of two scores) ends at the memory's end.
    r.input_addrs[0] = G + kMem - 64 * 2 * 4;
    const std::string deltas = "start=" + std::to_string(kDeltas - G) +
                               ", len=" + std::to_string(2147483647ull * 4 * 4) +
                               " is out of mem range (min_addr=0, max_addr=" +
                               std::to_string(kMem) + ")";
    // The refusal comes from the memory model's own range check, so the exit code and message are
    // the same with the switch on or off.
    for (bool on : {true, false})
        EXPECT_EXIT(QK_DEATH({
                        if (!on) forbid_atomic_cmodel_assert();
                        write_global(kInfo, std::vector<float>{p.im_h, p.im_w, p.im_scale});
                        qk_host_request(0, QK_API_ID_PROPOSAL_LAYER, &r, sizeof(r));
                    }),
                    testing::ExitedWithCode(255),
                    routed("^" +
                           qk_test::re_escape("ASSERT qet9k/cmodel/src/atomic_dma: neuron_move: ") +
                           "[0-9]+: .*src_total_len.*\n" +
                           qk_test::re_escape("ASSERT info: " + deltas)));
}

TEST_F(ProposalDeathTest, CountsAreRefused) {
    params p;
    struct Case {
        int scales, ratios;
        const char *expr, *info;
    };
    // The anchor arrays hold five entries, so the cases sit just outside 1 to 5. Both switch
    // settings are expected to end with the same message and exit code.
    const Case cases[] = {
        {0, 3, "scales_num >= 1 && scales_num <= 5", "scales_num=0"},
        {6, 3, "scales_num >= 1 && scales_num <= 5", "scales_num=6"},
        {3, 0, "ratios_num >= 1 && ratios_num <= 5", "ratios_num=0"},
    };
    for (const Case &c : cases) {
        p.scales_num = c.scales;
        p.ratios_num = c.ratios;
        for (bool on : {true, false})
            EXPECT_EXIT(QK_DEATH(run_request(p, on)), testing::ExitedWithCode(255),
                        routed(qk_test::assert_re(kHeaderPath, "qk_api_proposal_layer", "[0-9]+",
                                                  c.expr, c.info)));
    }
    // Valid counts are put back, so the request gets past the count checks and reaches the scales.
    p.scales_num = p.ratios_num = 3;
    // Infinity has no INT32 value, so the scale must be refused before it is converted. It sits at
    // index 1 to show that the message names the entry at fault.
    p.scales[1] = INFINITY;
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kHeaderPath, "qk_api_proposal_layer", "[0-9]+",
                                          "anchor scale is a finite INT32 value",
                                          "anchor_scales[1]=inf")));
}

}  // namespace

}  // namespace host_proposal_layer_end_to_end_test
