// The YOLOv5 output for decoded boxes: a test kernel registered by name
// copies the parameter record from its payload and calls the exported
// entry, posted through the host runtime. Results are compared with a plain
// reference written here: objectness pre-filter, first-index class arg-max,
// strict score threshold, class separation by shifted centres, descending
// score order, greedy suppression without + 1 where equality suppresses, the
// keep_top_k cut, placeholders and count words.
// labels: memory
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "host/yolo_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_yolov5_detect_out.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace host_yolov5_detect_out_end_to_end_test {

namespace {

using qk_test::read_back;
using qk_test::write_global;

// Device memory opened for each test. The input, output and count regions below and the three map
// regions further down are fixed offsets from G that must stay apart; the last one starts at 46
// MiB, inside these 64 MiB.
constexpr uint64_t kMem = 64ull << 20;
constexpr uint64_t G = 0x100000000ull;
constexpr uint64_t kIn = G;
constexpr uint64_t kOut = G + (24ull << 20);
constexpr uint64_t kCount = G + (28ull << 20);
// Fill word for the output and count regions before each run. A word the layer does not write
// still holds it, so stale results cannot pass and a write behind the last record shows.
constexpr uint32_t kGuard = 0xa5a5a5a5u;
constexpr const char *kKernel = "yolov5_out_without_decode_test_kernel";
constexpr const char *kPath = "firmware_core/src/global_layer/nodechip_yolov5_detect_out";

// One output record of 28 bytes: image index, class, score, centre x, centre y, width, height. All
// seven values are -1 in the placeholder of an image without boxes.
struct rec {
    float v[7];
};

void kernel(const void *record) { zelk_api_yolov5_out_without_decode(record); }

// Baseline record that the tests adjust field by field. values is the length of one box: four box
// values, objectness, then one score per class, so values - 5 is the class count. With
// cross_class_nms at 1 the class shift plays no part in the reference.
yolov5_out_without_decode_param_t param(int batch, int boxes, int values) {
    yolov5_out_without_decode_param_t p = {};
    p.input_addr = kIn;
    p.output_addr = kOut;
    p.count_addr = kCount;
    p.box_shape[0] = batch;
    p.box_shape[1] = boxes;
    p.box_shape[2] = values;
    p.keep_top_k = 100;
    p.nms_threshold = 0.5f;
    p.confidence_threshold = 0.25f;
    p.cross_class_nms = 1;
    return p;
}

// ---- reference ---------------------------------------------------------------------------

struct cand {
    int box;
    float cls, score, x, y, w, h;
};

// The boxes of image b that pass both tests, in box order.
std::vector<cand> ref_candidates(const yolov5_out_without_decode_param_t &p,
                                 const std::vector<float> &in, int b) {
    const int N = p.box_shape[1], A = p.box_shape[2];
    std::vector<cand> out;
    for (int i = 0; i < N; i++) {
        // Images lie one after another with N boxes each, so box i of image b starts at value (b *
        // N + i) * A. The cast comes first to keep the product out of int.
        const float *v = in.data() + ((size_t)b * N + i) * A;
        // The negated comparison also drops a NaN objectness. For class scores of at most 1 and a
        // threshold of at least 0 the score test below would reject the same boxes; the separate
        // test matters for class scores above 1.
        if (!(v[4] > p.confidence_threshold)) continue;
        // The strict comparison keeps the first of equal class scores: 0.7 and 0.7 give class 0.
        int best = 0;
        for (int c = 1; c < A - 5; c++)
            if (v[5 + c] > v[5 + best]) best = c;
        const float score = v[4] * v[5 + best];
        if (!(score > p.confidence_threshold)) continue;
        out.push_back({i, (float)best, score, v[0], v[1], v[2], v[3]});
    }
    return out;
}

// Takes the candidates by value, because the centres are moved before the suppression. With
// separation on, both centre coordinates move by class * class_shift: with a shift of 640, boxes
// at 200 of classes 1 and 2 go to 840 and 1480 and no longer overlap. A class_shift of 0 moves
// nothing, so it behaves like cross-class suppression.
std::vector<cand> ref_nms(const yolov5_out_without_decode_param_t &p, std::vector<cand> c) {
    const bool shifted = p.cross_class_nms == 0 && p.class_shift != 0;
    if (shifted)
        for (cand &k : c) {
            const float s = k.cls * (float)p.class_shift;
            k.x += s;
            k.y += s;
        }
    std::vector<cand> kept = qk_test::greedy_centre_nms(std::move(c), p.nms_threshold, p.keep_top_k);
    // The kept boxes go back to their image positions, since records carry unshifted centres. The
    // class travels with the box, so the same product is subtracted.
    if (shifted)
        for (cand &k : kept) {
            const float s = k.cls * (float)p.class_shift;
            k.x -= s;
            k.y -= s;
        }
    return kept;
}

// Records and count words as the layer leaves them; counts[w] per image.
struct expected {
    std::vector<rec> records;            // the final records (placeholders included)
    std::vector<std::pair<int, int>> counts;  // (word position, value)
};

// Runs the images in order with w as the number of boxes kept so far, which is both the next
// record index and the position of the image's count word. For kept counts of 3, 2, 0, 1 the words
// lie at 0, 3, 5 and 5, so the 0 of image 2 gives way to the 1 of image 3.
expected reference(const yolov5_out_without_decode_param_t &p, const std::vector<float> &in) {
    expected e;
    int w = 0;
    for (int b = 0; b < p.box_shape[0]; b++) {
        const std::vector<cand> k = ref_nms(p, ref_candidates(p, in, b));
        // An empty image leaves a placeholder at index w without advancing w. Cutting back to w
        // drops it when another image follows, so a placeholder survives only when no later image
        // has a box, and then just one.
        e.records.resize((size_t)w);
        if (k.empty()) e.records.push_back({{-1, -1, -1, -1, -1, -1, -1}});
        for (const cand &c : k) e.records.push_back({{(float)b, c.cls, c.score, c.x, c.y, c.w, c.h}});
        // An empty image's word is overwritten by the next image's.
        if (!e.counts.empty() && e.counts.back().first == w) e.counts.pop_back();
        e.counts.push_back({w, (int)k.size()});
        w += (int)k.size();
    }
    return e;
}

// ---- fixture -----------------------------------------------------------------------------

class Yolov5Test : public ::testing::Test {
protected:
    // The kernel is found by name, so it has to be registered before the first request of the
    // suite.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
    // Returns void because the ASSERT macros leave the enclosing function with a plain return.
    static void run(const yolov5_out_without_decode_param_t &p) {
        const std::vector<uint8_t> msg = qk_test::zelk_payload(kKernel, p);
        ASSERT_EQ(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()), 0);
    }
    // Runs the case and compares records and count words with the reference.
    static void check(const yolov5_out_without_decode_param_t &p, const std::vector<float> &in,
                      const char *what) {
        SCOPED_TRACE(what);
        // The input is written again for each case because the layer compacts it in place. The
        // reference works on the host vector, so it does not see that change.
        write_global(kIn, in);
        const expected e = reference(p, in);
        // The guard area reaches 14 words, or two records, past the expected output. The count
        // area gets 8 spare words.
        write_global(kOut, std::vector<uint32_t>(e.records.size() * 7 + 14, kGuard));
        write_global(kCount, std::vector<uint32_t>(e.records.size() + 8, kGuard));
        run(p);
        const std::vector<rec> got = read_back<rec>(kOut, e.records.size());
        for (size_t i = 0; i < e.records.size(); i++)
            for (int k = 0; k < 7; k++)
                ASSERT_NEAR(got[i].v[k], e.records[i].v[k],
                            std::fabs(e.records[i].v[k]) * 1e-5f + 1e-6f)
                    << "record " << i << " value " << k;
        // One whole record behind the expected end must still be guard words, which catches an
        // extra box or a placeholder that should not be there. Each record takes 28 bytes.
        const std::vector<uint32_t> behind = read_back<uint32_t>(kOut + 28 * e.records.size(), 7);
        for (uint32_t v : behind) ASSERT_EQ(v, kGuard);
        // Only the words the reference names are compared. A position between two count words has
        // no expected value here.
        for (auto [at, value] : e.counts)
            EXPECT_EQ(read_back<int32_t>(kCount + 4ull * at, 1)[0], value) << "count at " << at;
    }
};

// One box: x, y, w, h, objectness, class scores.
void box(std::vector<float> *v, std::vector<float> b) { v->insert(v->end(), b.begin(), b.end()); }

// The product of two uniform draws leans towards low objectness, so the boxes fall on both sides
// of the threshold, and the factor 1.2 lets some exceed 1. Braced lists are evaluated from left to
// right, so one seed gives the same boxes on each run.
std::vector<float> random_boxes(int batch, int N, int C, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pos(0, 300), size(5, 60), u(0, 1);
    std::vector<float> v;
    for (int i = 0; i < batch * N; i++) {
        v.insert(v.end(), {pos(rng), pos(rng), size(rng), size(rng), u(rng) * u(rng) * 1.2f});
        for (int c = 0; c < C; c++) v.push_back(u(rng));
    }
    return v;
}

TEST_F(Yolov5Test, RandomBoxesMatchTheReference) {
    for (int cross : {1, 0}) {
        // 704 x 15 values: every image starts on a 64-byte line, as the
        // gather engine that compacts it in place requires.
        yolov5_out_without_decode_param_t p = param(3, 704, 15);
        p.cross_class_nms = cross;
        p.class_shift = 640;
        p.nms_threshold = 0.45f;
        // The seed depends on the mode, so the two cases run on different boxes.
        check(p, random_boxes(3, 704, 10, 5 + cross), cross ? "cross-class" : "per class");
    }
}

// Two identical rectangles with different best classes: class 1 with 0.9 * 0.8 = 0.72 and class 2
// with 0.9 * 0.7 = 0.63. They overlap fully, so only the class shift can save the second one.
TEST_F(Yolov5Test, ClassSeparation) {
    std::vector<float> in;
    box(&in, {200, 200, 100, 100, 0.9f, 0.1f, 0.8f, 0.1f});
    box(&in, {200, 200, 100, 100, 0.9f, 0.1f, 0.1f, 0.7f});
    yolov5_out_without_decode_param_t p = param(1, 2, 8);
    p.cross_class_nms = 0;
    p.class_shift = 640;
    check(p, in, "both kept");
    EXPECT_EQ(read_back<int32_t>(kCount, 1)[0], 2);
    p.cross_class_nms = 1;
    check(p, in, "cross-class: one");
    EXPECT_EQ(read_back<int32_t>(kCount, 1)[0], 1);
    // Separation is requested but the shift is 0, so both centres stay equal and the weaker box is
    // suppressed as in the cross-class case.
    p.cross_class_nms = 0;
    p.class_shift = 0;
    check(p, in, "no shift: one");
    EXPECT_EQ(read_back<int32_t>(kCount, 1)[0], 1);
}

// With a threshold of 0.5, box 0 stops at the objectness test and box 1 at the score test. Boxes 2
// and 3 remain with 0.63 and 0.76, so the output order is the reverse of the input order.
TEST_F(Yolov5Test, FiltersTiesAndCompaction) {
    std::vector<float> in;
    box(&in, {10, 10, 4, 4, 0.2f, 0.9f, 0.9f});   // objectness fails
    box(&in, {30, 10, 4, 4, 0.9f, 0.5f, 0.2f});   // 0.45: fails the score test
    box(&in, {50, 10, 4, 4, 0.9f, 0.7f, 0.7f});   // tie: class 0
    box(&in, {70, 10, 4, 4, 0.8f, 0.1f, 0.95f});  // class 1
    yolov5_out_without_decode_param_t p = param(1, 4, 7);
    p.confidence_threshold = 0.5f;
    const std::vector<float> original = in;
    check(p, in, "filters");
    // The first three records of the input now hold boxes 1, 2 and 3.
    const std::vector<float> now = read_back<float>(kIn, 4 * 7);
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 7; k++) EXPECT_EQ(now[i * 7 + k], original[(i + 1) * 7 + k]) << i;
}

TEST_F(Yolov5Test, SortAndOutputCases) {
    std::vector<float> one;
    box(&one, {5, 5, 2, 2, 0.9f, 0.8f});
    yolov5_out_without_decode_param_t p = param(1, 1, 6);
    p.keep_top_k = 1;
    check(p, one, "one candidate");
    // Nothing may be kept, so a valid candidate still ends as a placeholder with a count of 0.
    p.keep_top_k = 0;
    check(p, one, "keep_top_k 0: placeholder");
    std::vector<float> edge;
    // The first two boxes span 4 to 6 and 6 to 8 in x and share just the edge at 6, so without + 1
    // their overlap is 0 and stays below the threshold of 0.01. The third box has no width. Two of
    // the three candidates must be counted.
    box(&edge, {5, 5, 2, 2, 0.9f, 0.8f});
    box(&edge, {7, 5, 2, 2, 0.9f, 0.9f});
    box(&edge, {20, 5, 0, 2, 0.9f, 0.7f});
    p = param(1, 3, 6);
    p.nms_threshold = 0.01f;
    check(p, edge, "touching and zero width");
    EXPECT_EQ(read_back<int32_t>(kCount, 1)[0], 2);
}

// Two images with 3 and 2 records, then images without candidates (16
// boxes of 6 values each, so every image starts on a 64-byte line).
TEST_F(Yolov5Test, CountWordsAndPlaceholders) {
    std::vector<float> in;
    for (int b = 0; b < 4; b++)
        for (int i = 0; i < 16; i++) {
            // Passing boxes score at least 0.9 * 0.88, the others have objectness 0.1 and stop at
            // the first test. Centres 20 apart with a width of 5 never overlap, so the kept counts
            // equal the passing counts.
            const bool pass = i < 3 && ((b == 0) || (b == 1 && i < 2) || (b == 3 && i == 0));
            box(&in, {20.0f * i, 0, 5, 5, pass ? 0.9f : 0.1f, 0.9f - 0.01f * i});
        }
    yolov5_out_without_decode_param_t p = param(4, 16, 6);
    check(p, in, "3, 2, 0, 1");
    const std::vector<int32_t> words = read_back<int32_t>(kCount, 7);
    EXPECT_EQ(words[0], 3);
    EXPECT_EQ(words[3], 2);
    EXPECT_EQ(words[5], 1);  // image 2's 0 overwritten by image 3
    // Record 5 first belonged to the placeholder of image 2. An image index of 3 shows that image
    // 3 replaced it.
    const rec r = read_back<rec>(kOut + 28 * 5, 1)[0];
    EXPECT_EQ(r.v[0], 3.0f);
    // A batch of 0 writes nothing.
    write_global(kOut, std::vector<uint32_t>(7, kGuard));
    write_global(kCount, std::vector<uint32_t>(1, kGuard));
    p.box_shape[0] = 0;
    run(p);
    EXPECT_EQ(read_back<uint32_t>(kOut, 1)[0], kGuard);
    EXPECT_EQ(read_back<uint32_t>(kCount, 1)[0], kGuard);
}

// ---- the decode entry --------------------------------------------------------------------

constexpr const char *kDecodeKernel = "yolov5_detect_out_test_kernel";
// The gaps are sized for the largest case: an 80 x 80 map with 3 anchors and 85 channels takes
// 6,528,000 bytes and fits in the 10 MiB before the second map.
constexpr uint64_t kMaps[3] = {G + (32ull << 20), G + (42ull << 20), G + (46ull << 20)};

void decode_kernel(const void *record) { zelk_api_yolov5_detect_out(record); }

float sig(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// sides holds height, then width, for each map. Only the first maps entries are read, and the
// remaining map shapes stay 0. biases holds a width and height per anchor, three anchors per map,
// so anchor a of map f starts at 6 * f + 2 * a.
yolov5_detect_out_param_t decode_param(int batch, int maps, const int (*sides)[2], int A, int C) {
    yolov5_detect_out_param_t p = {};
    for (int f = 0; f < 3; f++) p.input_addrs[f] = kMaps[f];
    p.output_addr = kOut;
    p.count_addr = kCount;
    p.input_num = maps;
    p.batch_num = batch;
    for (int f = 0; f < maps; f++) p.map_shapes[f][0] = sides[f][0], p.map_shapes[f][1] = sides[f][1];
    p.num_classes = C;
    p.num_boxes = A;
    p.keep_top_k = 100;
    p.nms_threshold = 0.45f;
    p.confidence_threshold = 0.3f;
    const float biases[18] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};
    memcpy(p.biases, biases, sizeof(biases));
    const float scale[3] = {8, 16, 32};
    memcpy(p.anchors_scale, scale, sizeof(scale));
    p.cross_class_nms = 1;
    return p;
}

// Floats of one image in map f. The layout is image, anchor, channel, row, column, where the
// channels are x, y, width, height, objectness and then the classes.
size_t map_floats(const yolov5_detect_out_param_t &p, int f) {
    return (size_t)p.num_boxes * (p.num_classes + 5) * p.map_shapes[f][0] * p.map_shapes[f][1];
}

// Candidates of image b at threshold t, in map, anchor, row, column order.
std::vector<cand> decode_candidates(const yolov5_detect_out_param_t &p,
                                    const std::vector<std::vector<float>> &maps, int b, float t) {
    std::vector<cand> out;
    const int C = p.num_classes;
    // The clip limits come from map 0 and apply to all maps: 80 columns at stride 8 give 639 as
    // the largest x.
    const float wx = p.map_shapes[0][1] * p.anchors_scale[0] - 1.0f;
    const float hy = p.map_shapes[0][0] * p.anchors_scale[0] - 1.0f;
    for (int f = 0; f < p.input_num; f++) {
        const int h = p.map_shapes[f][0], w = p.map_shapes[f][1], hw = h * w;
        const float *img = maps[f].data() + (size_t)b * map_floats(p, f);
        const float stride = p.anchors_scale[f];
        for (int a = 0; a < p.num_boxes; a++) {
            const float *g = img + (size_t)a * (C + 5) * hw;
            for (int i = 0; i < h; i++)
                for (int j = 0; j < w; j++) {
                    const int at = i * w + j;
                    // The arg-max runs on raw values. The sigmoid is increasing, so it would not
                    // change the order, and again the first of equal classes wins.
                    int best = 0;
                    for (int c = 1; c < C; c++)
                        if (g[(5 + c) * hw + at] > g[(5 + best) * hw + at]) best = c;
                    const float score = sig(g[4 * hw + at]) * sig(g[(5 + best) * hw + at]);
                    if (!(score > t)) continue;
                    // A raw value of 0 gives the cell's middle: column 3 at stride 8 becomes (1 +
                    // 2.5) * 8 = 28. The sigmoid range lets the centre leave its cell by up to
                    // half a cell on either side.
                    float x = (2 * sig(g[at]) + (j - 0.5f)) * stride;
                    float y = (2 * sig(g[hw + at]) + (i - 0.5f)) * stride;
                    // A raw value of 0 gives a factor of 1, so the box has the size of the anchor;
                    // the square stays below 4 times the anchor for moderate inputs and never
                    // exceeds it.
                    const float tw = 2 * sig(g[2 * hw + at]), th = 2 * sig(g[3 * hw + at]);
                    float bw = tw * tw * p.biases[6 * f + 2 * a];
                    float bh = th * th * p.biases[6 * f + 2 * a + 1];
                    // Clipping moves corners, so extent and centre are derived again from them. A
                    // box from -4 to 12 becomes 0 to 12, with width 12 and centre 6 instead of 4.
                    float x1 = x - bw * 0.5f, x2 = x + bw * 0.5f;
                    x1 = x1 > 0 ? x1 : 0.0f;
                    x2 = x2 > wx ? wx : x2;
                    bw = x2 - x1;
                    x = x1 + bw * 0.5f;
                    float y1 = y - bh * 0.5f, y2 = y + bh * 0.5f;
                    y1 = y1 > 0 ? y1 : 0.0f;
                    y2 = y2 > hy ? hy : y2;
                    bh = y2 - y1;
                    y = y1 + bh * 0.5f;
                    out.push_back({at, (float)best, score, x, y, bw, bh});
                }
        }
    }
    return out;
}

expected decode_reference(const yolov5_detect_out_param_t &p,
                          const std::vector<std::vector<float>> &maps) {
    // The suppression settings are carried over into the other entry's record so that ref_nms
    // serves both. The box shape is a filler, as ref_nms does not read it.
    yolov5_out_without_decode_param_t q = param(p.batch_num, 1, 6);
    q.keep_top_k = p.keep_top_k;
    q.nms_threshold = p.nms_threshold;
    q.cross_class_nms = p.cross_class_nms;
    // The class shift is the longer image side in pixels, taken from map 0: 12 rows by 10 columns
    // at stride 8 give 96.
    const float sh = p.anchors_scale[0] * p.map_shapes[0][0], sw = p.anchors_scale[0] * p.map_shapes[0][1];
    q.class_shift = (int)(sh > sw ? sh : sw);
    expected e;
    int w = 0;
    for (int b = 0; b < p.batch_num; b++) {
        // Each image starts again from the record's threshold, so a raise in one image does not
        // reach the next.
        float t = p.confidence_threshold;
        std::vector<cand> c = decode_candidates(p, maps, b, t);
        while (c.size() > 12032) {
            // Halves the distance to 1, in double and then rounded to float: 0.2 becomes 0.6, then
            // 0.8, then 0.9. The whole image is decoded again until at most 12032 candidates
            // remain.
            t = (float)((double)t + (1.0 - (double)t) * 0.5);
            c = decode_candidates(p, maps, b, t);
        }
        const std::vector<cand> k = ref_nms(q, c);
        // Same placement of records, placeholders and count words as in reference().
        e.records.resize((size_t)w);
        if (k.empty()) e.records.push_back({{-1, -1, -1, -1, -1, -1, -1}});
        for (const cand &x : k) e.records.push_back({{(float)b, x.cls, x.score, x.x, x.y, x.w, x.h}});
        if (!e.counts.empty() && e.counts.back().first == w) e.counts.pop_back();
        e.counts.push_back({w, (int)k.size()});
        w += (int)k.size();
    }
    return e;
}

// Fills all channels with values from -4 to 4, then overwrites channel 4 of each anchor group with
// values from the caller's objectness range, which sets how many cells pass.
std::vector<std::vector<float>> random_maps(const yolov5_detect_out_param_t &p, unsigned seed,
                                            float obj_lo, float obj_hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> logit(-4, 4), obj(obj_lo, obj_hi);
    std::vector<std::vector<float>> maps;
    for (int f = 0; f < p.input_num; f++) {
        const int hw = p.map_shapes[f][0] * p.map_shapes[f][1];
        std::vector<float> m(map_floats(p, f) * p.batch_num);
        for (float &v : m) v = logit(rng);
        for (int g = 0; g < p.batch_num * p.num_boxes; g++)
            for (int i = 0; i < hw; i++) m[(size_t)g * (p.num_classes + 5) * hw + 4 * hw + i] = obj(rng);
        maps.push_back(std::move(m));
    }
    return maps;
}

class Yolov5DecodeTest : public Yolov5Test {
protected:
    // Hides the base version, so this suite registers just the decode kernel. Opening and closing
    // the device are inherited.
    static void SetUpTestSuite() { tpu_register_kernel_func(kDecodeKernel, decode_kernel); }
    static void decode_case(const yolov5_detect_out_param_t &p,
                            const std::vector<std::vector<float>> &maps, const char *what) {
        SCOPED_TRACE(what);
        for (int f = 0; f < p.input_num; f++) write_global(kMaps[f], maps[f]);
        const expected e = decode_reference(p, maps);
        write_global(kOut, std::vector<uint32_t>(e.records.size() * 7 + 14, kGuard));
        write_global(kCount, std::vector<uint32_t>(e.records.size() + 8, kGuard));
        const std::vector<uint8_t> msg = qk_test::zelk_payload(kDecodeKernel, p);
        ASSERT_EQ(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()), 0);
        // A clipped extent is a difference of two corners, so its error
        // scales with the corners: box values are compared relative to the
        // largest of the box's centre and extent.
        const std::vector<rec> got = read_back<rec>(kOut, e.records.size());
        for (size_t i = 0; i < e.records.size(); i++) {
            const float *v = e.records[i].v;
            const float box = std::max({std::fabs(v[3]), std::fabs(v[4]), std::fabs(v[5]),
                                        std::fabs(v[6])});
            for (int k = 0; k < 7; k++)
                ASSERT_NEAR(got[i].v[k], v[k], (k < 3 ? std::fabs(v[k]) : box) * 1e-5f + 1e-5f)
                    << "record " << i << " value " << k;
        }
        const std::vector<uint32_t> behind = read_back<uint32_t>(kOut + 28 * e.records.size(), 7);
        for (uint32_t v : behind) ASSERT_EQ(v, kGuard);
        for (auto [at, value] : e.counts)
            EXPECT_EQ(read_back<int32_t>(kCount + 4ull * at, 1)[0], value) << "count at " << at;
    }
};

// With objectness capped at a raw 0.5, no score goes above about 0.62, while 80 classes make a
// high class score likely in each cell.
TEST_F(Yolov5DecodeTest, ThreeMapsMatchTheReference) {
    const int sides[3][2] = {{80, 80}, {40, 40}, {20, 20}};
    const yolov5_detect_out_param_t p = decode_param(1, 3, sides, 3, 80);
    decode_case(p, random_maps(p, 3, -9, 0.5f), "80, 40, 20");
}

TEST_F(Yolov5DecodeTest, BatchesClassesAndEmptyImages) {
    const int sides[2][2] = {{12, 10}, {6, 5}};
    yolov5_detect_out_param_t p = decode_param(3, 2, sides, 2, 5);
    p.cross_class_nms = 0;
    auto maps = random_maps(p, 7, -6, 1);
    // Image 1 without candidates.
    const size_t per = map_floats(p, 0), per1 = map_floats(p, 1);
    // Raw objectness of -20 gives a sigmoid near 2e-9, far below the threshold. Each group has 10
    // channels, and the maps have 120 and 30 cells.
    for (int a = 0; a < 2; a++) {
        for (int i = 0; i < 120; i++) maps[0][per + (size_t)a * 10 * 120 + 4 * 120 + i] = -20;
        for (int i = 0; i < 30; i++) maps[1][per1 + (size_t)a * 10 * 30 + 4 * 30 + i] = -20;
    }
    decode_case(p, maps, "3 images, per class");
    // All three images are empty now, so one placeholder and a single 0 at word 0 remain.
    p.keep_top_k = 0;
    decode_case(p, maps, "keep_top_k 0");
}

// 12032 passing cells decode at the record's threshold; 12033 raise it.
// Every cell passes at the first threshold with one score; five cells stand
// out, so the records after suppression do not hang on near-equal scores.
TEST_F(Yolov5DecodeTest, ThresholdRaising) {
    const int sides[1][2] = {{64, 63}};
    yolov5_detect_out_param_t p = decode_param(2, 1, sides, 3, 1);
    p.keep_top_k = 5;
    p.confidence_threshold = 0.2f;
    std::vector<std::vector<float>> maps = random_maps(p, 9, 2, 2);
    const int hw = 64 * 63;
    // There are 3 * 4032 = 12096 cells per image. Switching off the last 64 or 63 cells of anchor
    // 2 leaves 12032 in image 0 and 12033 in image 1, one on each side of the limit.
    for (int b = 0; b < 2; b++)
        for (int a = 0; a < 3; a++) {
            float *g = maps[0].data() + (size_t)(b * 3 + a) * 6 * hw;
            for (int i = 0; i < hw; i++) {
                g[5 * hw + i] = 3;  // one class
                if (a == 2 && i >= hw - (b == 0 ? 64 : 63)) g[4 * hw + i] = -20;
            }
            // The common score is sigmoid(2) * sigmoid(3), about 0.839, so image 1 needs three
            // raises, to 0.9. The five special cells score from about 0.907 upwards and are all
            // that remains there. They lie 11 rows and 7 columns apart, so none suppresses
            // another.
            if (a == 0)
                for (int k = 0; k < 5; k++) g[4 * hw + 700 * k + 3] = 3.0f + k;
        }
    // Checks the setup itself, so that a change to the maps cannot quietly move the case away from
    // the limit.
    ASSERT_EQ(decode_candidates(p, maps, 0, p.confidence_threshold).size(), 12032u);
    ASSERT_EQ(decode_candidates(p, maps, 1, p.confidence_threshold).size(), 12033u);
    decode_case(p, maps, "12032, then 12033");
}

using Yolov5DeathTest = Yolov5Test;

// With on set to false the atomic assert is forbidden first, and the expected exit code for an
// oversized request changes from 233 to 255. The request's result is ignored because the process
// is expected to end inside the call.
void post(const yolov5_out_without_decode_param_t &p, bool on) {
    if (!on) forbid_atomic_cmodel_assert();
    const std::vector<uint8_t> msg = qk_test::zelk_payload(kKernel, p);
    qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());
}

// Puts the line about the routed request in front of the pattern. The first character of re is
// dropped and a new anchor added, so re has to start with its own ^.
std::string routed(const std::string &re) { return "^QK_API_ZELK: qk_api_zelk\n" + re.substr(1); }

TEST_F(Yolov5DeathTest, Refusals) {
    // All values are 0.9, so each box scores 0.81 and passes. That makes 12033 candidates, one
    // more than allowed.
    std::vector<float> in((size_t)12033 * 6, 0.9f);
    write_global(kIn, in);
    const yolov5_out_without_decode_param_t many = param(1, 12033, 6);
    EXPECT_EXIT(QK_DEATH(post(many, true)), testing::ExitedWithCode(233),
                routed(qk_test::request_re(kPath, "_yolov3_nms_v2", "[0-9]+",
                                           "proposal_size <= (12032)")));
    EXPECT_EXIT(QK_DEATH(post(many, false)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kPath, "_yolov3_nms_v2", "[0-9]+",
                                          "proposal_size <= (12032)", "none.")));
    yolov5_out_without_decode_param_t neg = param(1, 4, 6);
    neg.keep_top_k = -1;
    EXPECT_EXIT(QK_DEATH(post(neg, true)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kPath, "_zelk_api_yolov5_out_without_decode", "[0-9]+",
                                          "keep_top_k >= 0", "keep_top_k=-1")));
    const int sides[3][2] = {{13, 13}, {26, 26}, {52, 52}};
    yolov5_detect_out_param_t four = decode_param(1, 3, sides, 3, 80);
    four.input_num = 4;
    // Registers the decode kernel itself, since this suite uses the base fixture, which registers
    // only the other one.
    const auto post_decode = [](const yolov5_detect_out_param_t &d) {
        tpu_register_kernel_func(kDecodeKernel, decode_kernel);
        const std::vector<uint8_t> msg = qk_test::zelk_payload(kDecodeKernel, d);
        qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());
    };
    EXPECT_EXIT(QK_DEATH(post_decode(four)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kPath, "_zelk_api_yolov5_detect_out", "[0-9]+",
                                          "1 <= input_num && input_num <= 3", "input_num=4")));
    // Four anchors, and a count past the int range in the check: refused, not wrapped.
    for (int A : {4, 1073741824}) {
        yolov5_detect_out_param_t anchors = decode_param(1, 3, sides, A, 80);
        EXPECT_EXIT(QK_DEATH(post_decode(anchors)), testing::ExitedWithCode(255),
                    routed(qk_test::assert_re(
                        kPath, "_zelk_api_yolov5_detect_out", "[0-9]+",
                        "num_boxes >= 1 && 6 * (input_num - 1) + 2 * num_boxes - 1 <= 17",
                        "num_boxes=" + std::to_string(A) + ", input_num=3")));
    }
    yolov5_detect_out_param_t negative = decode_param(1, 3, sides, 3, 80);
    negative.keep_top_k = -1;
    EXPECT_EXIT(QK_DEATH(post_decode(negative)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kPath, "_zelk_api_yolov5_detect_out", "[0-9]+",
                                          "keep_top_k >= 0", "keep_top_k=-1")));
    // The largest class count: the map's groups are placed in 64 bits and the
    // arg-max refuses the count of its class run.
    yolov5_detect_out_param_t classes = decode_param(1, 3, sides, 3, 2147483647);
    const char *arg_path = "firmware_core/src/global_layer/nodechip_arg_parallel";
    EXPECT_EXIT(QK_DEATH(post_decode(classes)), testing::ExitedWithCode(233),
                routed(qk_test::request_re(arg_path, "nontrivial_arg_parallel_v2", "[0-9]+",
                                           "count <= (2147483647)")));
    EXPECT_EXIT(QK_DEATH({
                    forbid_atomic_cmodel_assert();
                    post_decode(classes);
                }),
                testing::ExitedWithCode(255),
                routed(qk_test::assert_re(arg_path, "nontrivial_arg_parallel_v2", "[0-9]+",
                                          "count <= (2147483647)", "none.")));
    // The class shift of the separated suppression is an int: a stride whose
    // shift passes the int range (or is not a number) is refused up front.
    for (float stride : {3e9f, -1e30f, INFINITY, NAN}) {
        // Map 0 is 13 x 13 here, so the shift is stride * 13 whichever side is taken, and the
        // message must show that product. The upper bound is a strict 2147483648 because a float
        // cannot hold 2147483647.
        yolov5_detect_out_param_t shift = decode_param(1, 3, sides, 3, 80);
        shift.cross_class_nms = 0;
        shift.anchors_scale[0] = stride;
        char value[32];
        snprintf(value, sizeof(value), "%g", (double)(stride * 13.0f));
        EXPECT_EXIT(QK_DEATH(post_decode(shift)), testing::ExitedWithCode(255),
                    routed(qk_test::assert_re(kPath, "_zelk_api_yolov5_detect_out", "[0-9]+",
                                              "class_shift >= -2147483648.0f && class_shift < "
                                              "2147483648.0f",
                                              std::string("class_shift=") + value)));
    }
    // Five values per box leave no class score, so the arg-max would have nothing to choose from;
    // 6 is the smallest valid length.
    yolov5_out_without_decode_param_t narrow = param(1, 4, 5);
    EXPECT_EXIT(QK_DEATH(post(narrow, false)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kPath, "_zelk_api_yolov5_out_without_decode", "[0-9]+",
                                          "box_len >= 6", "box_len=5")));
}

}  // namespace

}  // namespace host_yolov5_detect_out_end_to_end_test
