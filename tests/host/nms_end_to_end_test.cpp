// The NMS request (id 49) end to end: the host runtime posts the record
// through the ring, the firmware routes it to the layer, the engines run,
// and the output is read back and compared with plain greedy references
// written here, per mode.
// labels: memory threads
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "host/fullnet_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_nms.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"

namespace host_nms_end_to_end_test {

namespace {

// Runs NMS requests on a 64 MiB device opened afresh for each fixture test and checks what lands
// in its memory. A test writes boxes at kIn, often paints guard words where nothing may be
// written, sends a record through qk_host_request, and compares the output with the expected
// boxes. Hard and soft requests answer with a count word and whole box records at kOut; vector
// requests leave bare positions there and give the count through qk_host_result_count. The runner
// test drives a separate program instead, and the death tests match the message and exit status of
// refused requests.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = 0x100000000ull;
// The regions must not run into each other: kIn has 1 MiB before kScores, enough for 52428 records
// of 20 bytes, and kOut has 6 MiB before kBuf. A 32 MiB buffer at kBuf ends 40 MiB above G, inside
// kMem.
constexpr uint64_t kIn = G;
constexpr uint64_t kScores = G + 0x100000;
constexpr uint64_t kOut = G + 0x200000;
constexpr uint64_t kBuf = G + 0x800000;  // mask buffer, up to 32 MiB
constexpr uint32_t kGuard = 0xa5a5a5a5u;

// Five floats, 20 bytes with no padding. Hard and soft tests copy this struct to and from device
// memory as it stands, so its field order and size are the record layout; an extra field would
// shift the boxes behind the first.
struct Box {
    float x1, y1, x2, y2, score;
};

// Fields not set here go out as zero. buffer_addr has two uses: with v2 set it points at the
// separate score array, otherwise at the area that can receive the matrix.
qk_api_nms_t record(uint32_t type, uint32_t n, float overlap, float score_thr, float sigma,
                    int32_t method, uint32_t v2, int32_t maximum) {
    qk_api_nms_t r = {};
    r.input_addr = kIn;
    r.output_addr = kOut;
    r.buffer_addr = v2 ? kScores : kBuf;
    r.nms_type = type;
    r.box_num = n;
    r.overlap_threshold = overlap;
    r.score_threshold = score_thr;
    r.sigma = sigma;
    r.soft_method = method;
    r.v2_flag = v2;
    r.max_output = maximum;
    return r;
}

// Descending score, equal scores by ascending position.
std::vector<int> score_order(const std::vector<Box> &b) {
    std::vector<int> o(b.size());
    std::iota(o.begin(), o.end(), 0);
    // The comparison must stay strict: equal scores then count as equivalent and the stable sort
    // leaves them in iota order, while >= would not be a valid ordering for the sort.
    std::stable_sort(o.begin(), o.end(), [&](int a, int c) { return b[a].score > b[c].score; });
    return o;
}

// Coordinates are inclusive, so 0 to 7 spans 8 units. For kPair, w = 8 and h = 4 give inter 32,
// the areas are 64 and 32, and the result is 32 / (64 + 32 - 32) = 0.5.
float iou_plus_one(const Box &a, const Box &b) {
    const float w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + 1.0f;
    const float h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + 1.0f;
    // Each side is clamped before the product; two negative sides, from boxes apart on both axes,
    // would otherwise multiply to a positive overlap.
    const float inter = (w > 0 ? w : 0) * (h > 0 ? h : 0);
    const float aa = (a.x2 - a.x1 + 1.0f) * (a.y2 - a.y1 + 1.0f);
    const float ab = (b.x2 - b.x1 + 1.0f) * (b.y2 - b.y1 + 1.0f);
    return inter / (aa + ab - inter);
}

// Hard NMS: greedy in score order, suppress when IoU > threshold.
std::vector<int> hard_reference(const std::vector<Box> &b, float thr) {
    std::vector<int> kept;
    for (int i : score_order(b)) {
        bool keep = true;
        // Only kept boxes suppress. If A removes B, and B overlaps C but A does not, C stays.
        for (int k : kept)
            if (iou_plus_one(b[k], b[i]) > thr) keep = false;
        if (keep) kept.push_back(i);
    }
    return kept;
}

// Vector NMS: clamped extents, suppress when inter >= thr x union; the top
// box kept whatever its area, later boxes only with a positive area.
std::vector<int> vector_reference(const std::vector<Box> &b, float thr, int maximum) {
    std::vector<int> kept;
    const std::vector<int> order = score_order(b);
    // Clamping each extent makes an inverted box count as area 0: for 5 to 3 the raw extent is -1
    // on both axes, whose product would be a positive 1.
    auto ext = [](float lo, float hi) {
        const float e = hi - lo + 1.0f;
        return e > 0 ? e : 0.0f;
    };
    // A maximum of 0 or below ends the loop before the first box, so the result is empty. The cast
    // keeps the comparison signed; as size_t, -3 would be a huge limit.
    for (size_t p = 0; p < order.size() && (int)kept.size() < maximum; p++) {
        const Box &c = b[order[p]];
        // The test is on rank, not on whether something has been kept, so the exemption belongs to
        // the highest score alone.
        if (p > 0 && ext(c.x1, c.x2) * ext(c.y1, c.y2) <= 0) continue;
        bool keep = true;
        for (int k : kept) {
            const Box &a = b[k];
            float w = std::min(a.x2, c.x2) - std::max(a.x1, c.x1) + 1.0f;
            float h = std::min(a.y2, c.y2) - std::max(a.y1, c.y1) + 1.0f;
            w = w > 0 ? w : 0;
            h = h > 0 ? h : 0;
            const float inter = w * h;
            const float uni = ext(a.x1, a.x2) * ext(a.y1, a.y2) + ext(c.x1, c.x2) * ext(c.y1, c.y2);
            // uni holds the sum of both areas, so uni - inter is the real union. The strict >
            // keeps a box only below the limit: kPair at 0.5 gives (96 - 32) x 0.5 = 32 against
            // inter 32, which suppresses. At threshold 0 the left side is 0, so every later box
            // goes.
            if (!((uni - inter) * thr > inter)) keep = false;
        }
        if (keep) kept.push_back(order[p]);
    }
    return kept;
}

// Soft NMS: pick the highest current score while above the threshold, decay
// the others by the pick's weight; output in input-score order.
std::vector<int> soft_reference(const std::vector<Box> &b, float thr, float sigma, int method) {
    const std::vector<int> order = score_order(b);
    const size_t n = b.size();
    // s and kept are indexed by rank, not by input position; order[p] translates when a box is
    // needed. This is what lets the output come out by input score however the picks were made.
    std::vector<float> s(n);
    for (size_t p = 0; p < n; p++) s[p] = b[order[p]].score;
    std::vector<bool> kept(n, false);
    for (size_t step = 0; step < n; step++) {
        // best is -1 until an unpicked box is seen. The strict > below lets the better input rank
        // win when decayed scores are equal.
        int best = -1;
        for (size_t p = 0; p < n; p++)
            if (!kept[p] && (best < 0 || s[p] > s[best])) best = (int)p;
        // A score equal to the threshold stops the loop too. The best remaining score decides for
        // all, as the others are no higher and weights never raise a score.
        if (best < 0 || thr >= s[best]) break;
        kept[best] = true;
        for (size_t p = 0; p < n; p++) {
            if (kept[p]) continue;
            // The cap at 1 keeps the linear weight 1 - iou from going below zero if rounding
            // pushes the ratio of near-identical boxes past 1.
            const float iou = std::min(1.0f, iou_plus_one(b[order[best]], b[order[p]]));
            // For kPair with method 1 and sigma 0.5 the weight is exp(-0.25 / 0.5), about 0.607,
            // and 0.8 falls to about 0.485. Method 0 would halve it to 0.4.
            s[p] *= method == 0 ? 1.0f - iou : std::exp(-iou * iou / sigma);
        }
    }
    std::vector<int> out;
    for (size_t p = 0; p < n; p++)
        if (kept[p]) out.push_back(order[p]);
    return out;
}

void put_boxes(const std::vector<Box> &b) {
    qk_test::put(kIn, b);
}
// Vector NMS takes split arrays: four floats per box at kIn and one score per box at kScores. This
// overwrites any box records left at kIn by put_boxes.
void put_vector_input(const std::vector<Box> &b) {
    std::vector<float> xy, sc;
    for (const Box &x : b) {
        xy.insert(xy.end(), {x.x1, x.y1, x.x2, x.y2});
        sc.push_back(x.score);
    }
    qk_test::put(kIn, xy);
    qk_test::put(kScores, sc);
}
// Sizes are in 32-bit words while addresses are in bytes, here and in guarded, so a byte count
// must be divided by 4.
void guard(uint64_t addr, size_t words) {
    qk_test::put(addr, std::vector<uint32_t>(words, kGuard));
}
// True only if no word changed. A false result proves that something was written, not that the
// whole range was.
bool guarded(uint64_t addr, size_t words) {
    const std::vector<uint32_t> w = qk_test::read_back<uint32_t>(addr, words);
    return std::all_of(w.begin(), w.end(), [](uint32_t v) { return v == kGuard; });
}

// The output records: count word, then k boxes; compared with the expected
// input positions.
void expect_records(const std::vector<Box> &b, const std::vector<int> &expect) {
    const int32_t k = qk_test::read_back<int32_t>(kOut, 1)[0];
    // The assert leaves this helper before k is used as a length, so a wrong or negative count is
    // not turned into a read size.
    ASSERT_EQ(k, (int32_t)expect.size());
    const std::vector<Box> got = qk_test::read_back<Box>(kOut + 4, (size_t)k);
    for (int i = 0; i < k; i++) {
        const Box &e = b[expect[i]];
        // The comparison is bitwise and covers the score. Soft NMS must therefore return the input
        // score of a kept box, not the decayed one.
        EXPECT_EQ(memcmp(&got[i], &e, sizeof(Box)), 0) << "record " << i;
    }
}

// Sizes start at 4, so no box is empty or inverted. The order of the draws is part of the data:
// swapping two of them gives different boxes for the same seed. The references are computed from
// these same boxes, so no expected values are stored.
std::vector<Box> random_boxes(int n, unsigned seed, float extent) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(0.0f, extent), size(4.0f, 40.0f), sc(0.0f, 1.0f);
    std::vector<Box> b(n);
    for (Box &x : b) {
        x.x1 = pos(rng);
        x.y1 = pos(rng);
        x.x2 = x.x1 + size(rng);
        x.y2 = x.y1 + size(rng);
        x.score = sc(rng);
    }
    return b;
}

// The IoU is 0.5, exactly representable, which makes this pair a probe for the boundary: hard NMS
// at 0.5 keeps both, vector NMS at 0.5 drops the second.
const std::vector<Box> kPair = {{0, 0, 7, 7, 0.9f}, {0, 0, 7, 3, 0.8f}};

// Opens and closes device 0 around each test. The fatal assertion in SetUp keeps the body from
// running when the open fails.
class NmsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override { qk_host_close(0); }
    static int32_t run(const qk_api_nms_t &r) {
        return qk_host_request(0, QK_API_ID_NMS, &r, sizeof(r));
    }
};

// ---- hard NMS --------------------------------------------------------------------------

TEST_F(NmsTest, HardPrintsTheRouteAndKeepsByThreshold) {
    put_boxes(kPair);
    testing::internal::CaptureStdout();
    ASSERT_EQ(run(record(0, 2, 0.5f, 0, 0, 0, 0, 0)), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QK_API_ID_NMS: qk_api_nms\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exit api_route"), std::string::npos) << out;
    expect_records(kPair, {0, 1});
    // With 0.49 the IoU of 0.5 is above the limit and the second box goes; the count word drops
    // from 2 to 1.
    ASSERT_EQ(run(record(0, 2, 0.49f, 0, 0, 0, 0, 0)), 0);
    expect_records(kPair, {0});
}

TEST_F(NmsTest, HardMatchesTheReference) {
    struct Case {
        int n;
        float thr;
        float extent;
    };
    for (const Case c : {Case{37, 0.3f, 100}, Case{1100, 0.4f, 500}}) {
        const std::vector<Box> b = random_boxes(c.n, (unsigned)c.n, c.extent);
        put_boxes(b);
        ASSERT_EQ(run(record(0, (uint32_t)c.n, c.thr, 0, 0, 0, 0, 0)), 0);
        expect_records(b, hard_reference(b, c.thr));
    }
}

TEST_F(NmsTest, HardNothingForZeroBoxesOrUnknownType) {
    put_boxes(kPair);
    for (const qk_api_nms_t &r : {record(0, 0, 0.5f, 0, 0, 0, 0, 0), record(4, 2, 0.5f, 0, 0, 0, 0, 0),
                                  record(1, 0, 0.5f, 0, 0, 0, 0, 0)}) {
        // The guard starts at the count word itself. These requests answer 0 yet write not even a
        // zero count, unlike a soft run that keeps nothing.
        guard(kOut, 64);
        ASSERT_EQ(run(r), 0);
        EXPECT_TRUE(guarded(kOut, 64));
    }
}

TEST_F(NmsTest, HardMatrixPlace) {
    // n = 1400: the matrix stays in L2 SRAM; the caller's buffer is untouched.
    std::vector<Box> b = random_boxes(1401, 5, 2000);
    put_boxes(b);
    guard(kBuf, 1408 * 1408 / 4 + 64);
    // The vector holds 1401 boxes but the record says 1400, so the last one is ignored in this run
    // and used in the next.
    ASSERT_EQ(run(record(0, 1400, 0.5f, 0, 0, 0, 0, 0)), 0);
    EXPECT_TRUE(guarded(kBuf, 1408 * 1408 / 4 + 64));
    // n = 1401: the matrix goes to the buffer, nothing past its 1408 x 1408 bytes.
    ASSERT_EQ(run(record(0, 1401, 0.5f, 0, 0, 0, 0, 0)), 0);
    EXPECT_FALSE(guarded(kBuf, 1408 * 1408 / 4));
    // Matrix entries are one byte, hence 1408 x 1408 bytes here and a quarter of that in words
    // above. The 64 guard words behind it were painted before the first run and must survive both.
    EXPECT_TRUE(guarded(kBuf + 1408 * 1408, 64));
    // Row stride 1408: every box suppresses itself, so the diagonal is 0.
    const std::vector<uint8_t> matrix = qk_test::read_back<uint8_t>(kBuf, 1408 * 1408);
    // Steps of 7 reach the last row, since 1400 = 7 x 200. A wrong row stride would move the
    // sampled entries off the diagonal.
    for (int i = 0; i < 1401; i += 7) EXPECT_EQ(matrix[(size_t)i * 1408 + i], 0) << i;
    expect_records(b, hard_reference(b, 0.5f));
}

TEST_F(NmsTest, HardOutputChunks) {
    // Disjoint boxes are all kept: 1024 end at output + 4 + 20480, 1025 add 20 bytes.
    for (int n : {1024, 1025}) {
        std::vector<Box> b(n);
        // Boxes 10 units wide sit on a pitch of 20, 64 to a row. Scores fall with i, from 1.0 to
        // 0.488 at i = 1024, so the expected order is simply 0 to n - 1.
        for (int i = 0; i < n; i++)
            b[i] = {20.0f * (i % 64), 20.0f * (i / 64), 20.0f * (i % 64) + 9, 20.0f * (i / 64) + 9,
                    1.0f - 0.0005f * i};
        put_boxes(b);
        guard(kOut + 4 + 20 * 1024, 16);
        ASSERT_EQ(run(record(0, (uint32_t)n, 0.5f, 0, 0, 0, 0, 0)), 0);
        std::vector<int> all(n);
        std::iota(all.begin(), all.end(), 0);
        expect_records(b, all);
        // The 16 guard words start where record 1024 would go. One more record takes 5 of them,
        // leaving 11.
        if (n == 1024) EXPECT_TRUE(guarded(kOut + 4 + 20 * 1024, 16));
        else EXPECT_TRUE(guarded(kOut + 4 + 20 * 1025, 11));
    }
}

// ---- soft NMS --------------------------------------------------------------------------

TEST_F(NmsTest, SoftCases) {
    struct Case {
        const char *name;
        std::vector<Box> boxes;
        float thr, sigma;
        int method;
        std::vector<int> expect;
    };
    const std::vector<Box> same = {{0, 0, 7, 7, 0.9f}, {0, 0, 7, 7, 0.8f}};
    // The first case decays the twin to 0, and 0 >= 0 stops. In the next two the decayed 0.485
    // lies between thresholds 0.4 and 0.5. The last keeps nothing but must still write a count of
    // 0 over the 1 left by the case before it.
    const Case cases[] = {
        {"linear, identical boxes", same, 0.0f, 0.5f, 0, {0}},
        {"gaussian, threshold 0.4", kPair, 0.4f, 0.5f, 1, {0, 1}},
        {"gaussian, threshold 0.5", kPair, 0.5f, 0.5f, 1, {0}},
        {"threshold above the top score", kPair, 0.95f, 0.5f, 1, {}},
    };
    // Types 1, 2 and 3 are held to the same results.
    for (uint32_t type : {1u, 2u, 3u})
        for (const Case &c : cases) {
            put_boxes(c.boxes);
            ASSERT_EQ(run(record(type, (uint32_t)c.boxes.size(), 0, c.thr, c.sigma, c.method, 0, 0)),
                      0);
            SCOPED_TRACE(c.name);
            expect_records(c.boxes, c.expect);
            // Checks the reference against the hand-written answer as well, so a mistake shared by
            // reference and firmware would show here.
            EXPECT_EQ(soft_reference(c.boxes, c.thr, c.sigma, c.method), c.expect);
        }
}

TEST_F(NmsTest, SoftOutputInInputScoreOrder) {
    // Box 1 decays below box 2, which is picked first; the output keeps input order.
    const std::vector<Box> b = {{0, 0, 9, 9, 0.9f}, {0, 0, 9, 7, 0.8f}, {50, 50, 59, 59, 0.5f}};
    put_boxes(b);
    // Boxes 0 and 1 have IoU 80 / 100 = 0.8, so the weight is exp(-0.64 / 0.5), about 0.278, and
    // 0.8 becomes about 0.22. Box 2 keeps 0.5 and is picked second; box 1 is still above 0.1 and
    // comes third.
    ASSERT_EQ(run(record(1, 3, 0, 0.1f, 0.5f, 1, 0, 0)), 0);
    const std::vector<int> ref = soft_reference(b, 0.1f, 0.5f, 1);
    EXPECT_EQ(ref, (std::vector<int>{0, 1, 2}));
    expect_records(b, ref);
}

TEST_F(NmsTest, SoftMatchesTheReferenceAndMatrixPlace) {
    for (int n : {350, 351}) {
        const std::vector<Box> b = random_boxes(n, 11, 300);
        put_boxes(b);
        // Weights are 4-byte floats, so 352 x 352 is a count of words here, and the guard behind
        // the matrix sits at 4 x 352 x 352 bytes.
        guard(kBuf, 352 * 352 + 64);
        ASSERT_EQ(run(record(1, (uint32_t)n, 0, 0.3f, 0.5f, 1, 0, 0)), 0);
        expect_records(b, soft_reference(b, 0.3f, 0.5f, 1));
        if (n == 350) {
            EXPECT_TRUE(guarded(kBuf, 352 * 352 + 64));
        } else {
            EXPECT_FALSE(guarded(kBuf, 352 * 352));
            EXPECT_TRUE(guarded(kBuf + 4 * 352 * 352, 64));
        }
    }
}

TEST_F(NmsTest, SoftNegativeThresholdEqualsTheReference) {
    const std::vector<Box> b = {{0, 0, 9, 9, 0.9f}, {2, 2, 11, 11, 0.6f}, {30, 30, 39, 39, 0.2f}};
    put_boxes(b);
    // Stale weights where the padding rows lie.
    qk_test::put(kBuf, std::vector<float>(4096, 1e30f));
    // Linear weights leave the scores at 0 or above, so threshold -1 never stops the picking and
    // all three boxes are kept. The run has to end by running out of boxes, without taking a
    // padding row for one.
    ASSERT_EQ(run(record(1, 3, 0, -1.0f, 0.5f, 0, 0, 0)), 0);
    expect_records(b, soft_reference(b, -1.0f, 0.5f, 0));
}

// ---- vector NMS ------------------------------------------------------------------------

std::vector<int32_t> vector_run(const std::vector<Box> &b, float thr, int maximum,
                                uint32_t *count) {
    // The input goes out first, then the request; the count must be read before another request
    // replaces it. It also sets how many positions are read back, since the vector output has no
    // count word.
    put_vector_input(b);
    qk_api_nms_t r = record(0, (uint32_t)b.size(), thr, 0, 0, 0, 1, maximum);
    EXPECT_EQ(qk_host_request(0, QK_API_ID_NMS, &r, sizeof(r)), 0);
    *count = qk_host_result_count(0);
    return qk_test::read_back<int32_t>(kOut, *count);
}

TEST_F(NmsTest, VectorTwoRoundsOfDisjointBoxes) {
    std::vector<Box> b(1500);
    // Since 7 and 1500 share no factor, (i * 7) % 1500 takes each value from 0 to 1499 once. The
    // scores are distinct and shuffled: box 857 gets 1499 and comes out first.
    for (int i = 0; i < 1500; i++)
        b[i] = {20.0f * (i % 50), 20.0f * (i / 50), 20.0f * (i % 50) + 9, 20.0f * (i / 50) + 9,
                0.1f + 0.0005f * ((i * 7) % 1500)};
    uint32_t count = 0;
    const std::vector<int32_t> got = vector_run(b, 0.5f, 1500, &count);
    EXPECT_EQ(count, 1500u);
    const std::vector<int> ref = vector_reference(b, 0.5f, 1500);
    EXPECT_EQ(got, std::vector<int32_t>(ref.begin(), ref.end()));
}

TEST_F(NmsTest, VectorMatchesTheReference) {
    struct Case {
        int n;
        float thr, extent;
        int maximum;
    };
    // The maximum is above the box count, equal to it, and above it again for a handful of boxes,
    // so overlap and not the limit decides the length.
    for (const Case c : {Case{2043, 0.4f, 700, 5000}, Case{300, 0.3f, 200, 300},
                         Case{5, 0.5f, 20, 10}}) {
        const std::vector<Box> b = random_boxes(c.n, (unsigned)c.n + 1, c.extent);
        uint32_t count = 0;
        const std::vector<int32_t> got = vector_run(b, c.thr, c.maximum, &count);
        const std::vector<int> ref = vector_reference(b, c.thr, c.maximum);
        EXPECT_EQ(got, std::vector<int32_t>(ref.begin(), ref.end())) << c.n;
        for (int32_t i : got) EXPECT_LT(i, c.n);
    }
}

TEST_F(NmsTest, VectorEdgeCases) {
    uint32_t count = 0;
    // Threshold 0 keeps the top box only.
    const std::vector<Box> disjoint = {{0, 0, 3, 3, 0.2f}, {10, 10, 13, 13, 0.9f}, {20, 20, 23, 23, 0.5f}};
    EXPECT_EQ(vector_run(disjoint, 0.0f, 10, &count), (std::vector<int32_t>{1}));
    // Intersection equal to threshold x union suppresses.
    EXPECT_EQ(vector_run(kPair, 0.5f, 10, &count), (std::vector<int32_t>{0}));
    // A zero-area single box is still output.
    EXPECT_EQ(vector_run({{5, 5, 3, 3, 0.7f}}, 0.5f, 1, &count), (std::vector<int32_t>{0}));
    EXPECT_EQ(count, 1u);
    // Maximum 7 writes exactly 7 and leaves the eighth word alone.
    std::vector<Box> many(40);
    // Scores rise with i, so the output counts down from 39, and seven entries end at 33. They
    // fill 28 bytes, which puts the eighth word at kOut + 28.
    for (int i = 0; i < 40; i++) many[i] = {20.0f * i, 0, 20.0f * i + 5, 5, 0.01f * i};
    guard(kOut, 16);
    EXPECT_EQ(vector_run(many, 0.5f, 7, &count), (std::vector<int32_t>{39, 38, 37, 36, 35, 34, 33}));
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(qk_test::read_back<uint32_t>(kOut + 28, 1)[0], kGuard);
    // A negative maximum counts as 0.
    guard(kOut, 16);
    EXPECT_TRUE(vector_run(many, 0.5f, -3, &count).empty());
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(guarded(kOut, 16));
}

// ---- the runner ------------------------------------------------------------------------

std::string runner_output(const std::string &args, int *status) {
    FILE *p = popen((std::string(QK_RUNNER_PATH) + " " + args + " 2>&1").c_str(), "r");
    std::string out;
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // The pipe is drained to its end before pclose waits for the child. A child ended by a signal
    // has no exit code and reports -1.
    const int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST(NmsRunnerTest, DemoAndRequestReportTheKeptBoxes) {
    int status = -1;
    std::string out = runner_output("demo", &status);
    EXPECT_EQ(status, 0) << out;
    for (const char *line :
         {"demo: hard NMS (49) answers 0: ok\n",
          "demo: hard NMS: count 2, the first and third boxes, the bytes behind untouched: ok\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    // The general form prints the kept count of a vector NMS.
    char dir[] = "/tmp/qk_nms_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    // At 0.9 the limit is 64 x 0.9 = 57.6 against an intersection of 32, so both boxes stay and
    // the runner must print count 2.
    qk_api_nms_t r = record(0, 2, 0.9f, 0, 0, 0, 1, 10);
    auto write = [](const std::string &path, const void *data, size_t len) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(data, 1, len, f), len);
        fclose(f);
    };
    const float xy[8] = {0, 0, 7, 7, 0, 0, 7, 3};
    const float sc[2] = {0.9f, 0.8f};
    write(d + "/rec", &r, sizeof(r));
    write(d + "/xy", xy, sizeof(xy));
    write(d + "/sc", sc, sizeof(sc));
    char cmd[512];
    // The load addresses must be those that record put into input_addr and buffer_addr, because
    // the runner sends the record file as written.
    snprintf(cmd, sizeof(cmd), "request 49 %s/rec --load 0x%llx %s/xy --load 0x%llx %s/sc",
             dir, (unsigned long long)kIn, dir, (unsigned long long)kScores, dir);
    out = runner_output(cmd, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("result: 0\ncount: 2\n"), std::string::npos) << out;
    EXPECT_EQ(system(("rm -rf " + d).c_str()), 0);
}

// ---- refusals --------------------------------------------------------------------------

std::string request_re(const std::string &path, const std::string &func, const std::string &expr) {
    // The assertion's line number is matched as any digits, so edits to the firmware source do not
    // break the pattern; path, function and expression must match exactly.
    return "^QK_API_ID_NMS: qk_api_nms\n" + qk_test::re_escape("[ERR] " + path + ":") + "[0-9]+" +
           qk_test::re_escape(": " + func + ": Assertion \"" + expr + "\" failed.") +
           "\nObtained ([1-9]|10) stack frames\\.\n";
}
constexpr const char *kNmsPath = "firmware_core/src/global_layer/nodechip_nms";

// The unconditional form after the request's name line.
std::string routed_assert_re(const std::string &func, const std::string &expr) {
    // substr(1) drops the first character of the shared pattern so that it can follow the name
    // line; the ^ is put in front again here.
    return "^QK_API_ID_NMS: qk_api_nms\n" +
           qk_test::assert_re(kNmsPath, func, "[0-9]+", expr, "none.").substr(1);
}

// Opens nothing itself and relies on SetUp. It runs in the death test's child process, so turning
// the switch off there does not reach the parent.
void open_and_run(const void *payload, uint32_t bytes, bool switch_on) {
    if (!switch_on) forbid_atomic_cmodel_assert();
    qk_host_request(0, QK_API_ID_NMS, payload, bytes);
}

using NmsDeathTest = NmsTest;

// Sizes are one above the limits of 40000 and 22500, and method 2 is neither linear nor gaussian.
// The hard limit exits with 255 whatever the switch; the vector limit exits with 233 with it on
// and 255 with it off.
TEST_F(NmsDeathTest, Refusals) {
    const qk_api_nms_t hard = record(0, 40001, 0.5f, 0, 0, 0, 0, 0);
    const qk_api_nms_t vec = record(0, 40001, 0.5f, 0, 0, 0, 1, 10);
    const qk_api_nms_t soft = record(1, 22501, 0, 0, 0.5f, 0, 0, 0);
    const qk_api_nms_t method = record(1, 2, 0, 0, 0.5f, 2, 0, 0);
    const uint8_t short_rec[64] = {};
    EXPECT_EXIT(QK_DEATH(open_and_run(short_rec, 64, true)), testing::ExitedWithCode(233),
                request_re("firmware_core/include/nodechip_nms", "qk_api_nms",
                           "size == sizeof(qk_api_nms_t)"));
    for (bool on : {true, false})
        EXPECT_EXIT(QK_DEATH(open_and_run(&hard, sizeof(hard), on)), testing::ExitedWithCode(255),
                    routed_assert_re("nodechip_hard_nms", "proposal_size <= (40000)"));
    EXPECT_EXIT(QK_DEATH(open_and_run(&vec, sizeof(vec), true)), testing::ExitedWithCode(233),
                request_re(kNmsPath, "nodechip_nms_vec_common_v2", "proposal_size <= (40000)"));
    EXPECT_EXIT(QK_DEATH(open_and_run(&vec, sizeof(vec), false)), testing::ExitedWithCode(255),
                routed_assert_re("nodechip_nms_vec_common_v2", "proposal_size <= (40000)"));
    EXPECT_EXIT(QK_DEATH(open_and_run(&soft, sizeof(soft), true)), testing::ExitedWithCode(233),
                request_re(kNmsPath, "nodechip_soft_nms", "proposal_size <= (22500)"));
    EXPECT_EXIT(QK_DEATH(open_and_run(&method, sizeof(method), true)), testing::ExitedWithCode(233),
                request_re(kNmsPath, "nodechip_soft_nms_caculate_overlap", "0"));
}

TEST_F(NmsTest, UnknownSoftMethodWithTheSwitchOffDoesNothing) {
    put_boxes(kPair);
    guard(kOut, 16);
    qk_api_nms_t r = record(1, 2, 0, 0, 0.5f, 2, 0, 0);
    // A count left by an earlier request is replaced by 0.
    qk_api_nms_t v = record(0, 2, 0.9f, 0, 0, 0, 1, 10);
    // The vector run replaces the box records at kIn and writes two positions at kOut, so boxes
    // and guard are both set again before the request under test.
    put_vector_input(kPair);
    ASSERT_EQ(run(v), 0);
    EXPECT_EQ(qk_host_result_count(0), 2u);
    put_boxes(kPair);
    guard(kOut, 16);
    // The switch is turned off only around the one request, and on again before the checks. With
    // it on, the same record ends the process, as Refusals shows.
    forbid_atomic_cmodel_assert();
    ASSERT_EQ(run(r), 0);
    allow_atomic_cmodel_assert();
    EXPECT_TRUE(guarded(kOut, 16));
    EXPECT_EQ(qk_host_result_count(0), 0u);
}

}  // namespace

}  // namespace host_nms_end_to_end_test
