// The YOLOv3 detection output: the request of id 59 through the host
// runtime, and the layer's other modes and its dynamic-runtime entry through
// a test kernel registered by name. Every result is compared with a plain
// reference written here: sigmoid decode, lowest-index arg-max, strict
// threshold, descending score order, greedy suppression without + 1 where
// equality suppresses, the keep_top_k cut and the placeholders.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/death_helpers.h"
#include "firmware_runtime.h"
#include "host/fullnet_test_util.h"
#include "host/yolo_test_util.h"
#include "host/zelk_test_util.h"
#include "nodechip_yolov3_detect_out.h"
#include "qk_api_id.h"
#include "qk_fatal.h"
#include "qk_host.h"
#include "tpu_chip.h"
#include "tpu_kernel.h"

namespace host_yolov3_detect_out_end_to_end_test {

namespace {

using qk_test::read_back;
using qk_test::write_global;

// The addresses below are offsets from G, and the highest, kCount, lies 200 MiB in, so the 256 MiB
// opened by SetUp covers them.
constexpr uint64_t kMem = 256ull << 20;
constexpr uint64_t G = 0x100000000ull;
// The maps start 48 MiB apart and kOut follows the third by 64 MiB. A larger input would run into
// the next region. The three standard maps need far less: 3 x 85 x 52 x 52 floats are about 2.8 MB
// per image for the largest.
constexpr uint64_t kMaps[3] = {G, G + (48ull << 20), G + (96ull << 20)};
constexpr uint64_t kOut = G + (160ull << 20);
constexpr uint64_t kCount = G + (200ull << 20);
constexpr const char *kKernel = "yolov3_detect_out_test_kernel";
constexpr const char *kLayerPath = "firmware_core/src/global_layer/nodechip_yolov3_detect_out";
constexpr const char *kHeaderPath = "firmware_core/include/nodechip_yolov3_detect_out";

// Every argument of the layer that a case sets.
struct params {
    // The defaults describe the smallest case, one image with one 1 x 1 map, one class and one
    // box, so a test sets only what it is about. The struct holds no pointers, because kernel_args
    // is sent to the kernel as raw bytes.
    int32_t input_num = 1, batch = 1, C = 1, A = 1, mask_group = 3, keep_top_k = 100;
    float nms = 0.5f, conf = 0.5f;
    // biases holds nine width and height pairs. mask[j * mask_group + a] names the pair used by
    // box a of map j, so its values have to lie in 0 to 8.
    float biases[18] = {}, scale[3] = {32, 16, 8}, mask[9] = {};
    // Each pair is height, then width.
    int32_t shapes[3][2] = {{1, 1}, {1, 1}, {1, 1}};
    int32_t scale_to_image = 0, clip = 0, image_h = 0, image_w = 0;
    int32_t mode = 0, box_elems = 0, letterbox = 0;
    // Each pair is width, then height, the reverse of shapes. There are 20 pairs, so the reference
    // must not be run with the letterbox on for more than 20 images.
    int32_t sizes[20][2] = {};
    int32_t net_h = 0, net_w = 0;
};

// Copied byte for byte into the message and out again in yolo_kernel, so it has to stay free of
// pointers and owning members.
struct kernel_args {
    params p;
    int32_t use_api_entry;  // 1: api_yolov3_detect_out with a spec
};

// One output record: image index, class, score, centre x, centre y, width, height. The seven
// floats take 28 bytes, the step by which expect_records_at finds the guard behind the last
// record.
struct rec {
    float v[7];
};

// ---- reference ---------------------------------------------------------------------------

float sig(float v) { return 1.0f / (1.0f + expf(-v)); }

// The member names score, x, y, w and h are the ones greedy_centre_nms asks of its template
// argument. x and y are the centre of the box.
struct cand {
    float cls, score, x, y, w, h;
};

// Floats of map j for one image; callers multiply by the batch. The cast on the first factor makes
// the whole product size_t. Example: A = 3, C = 80 on 13 x 13 gives 3 x 85 x 169 = 43095.
size_t map_floats(const params &p, int j) {
    return (size_t)p.A * (p.C + 5) * p.shapes[j][0] * p.shapes[j][1];
}

// Candidates of image g, in map, row, column, box order.
std::vector<cand> ref_candidates(const params &p, const std::vector<std::vector<float>> &in, int g) {
    std::vector<cand> out;
    // Mode 1 input is already decoded: each box is x, y, w, h followed by C class scores, with no
    // objectness. Only in[0] is read, and box_elems is the number of floats per image.
    if (p.mode == 1) {
        const int stride = p.C + 4, B = p.box_elems / stride;
        const float *img = in[0].data() + (size_t)g * p.box_elems;
        for (int i = 0; i < B; i++) {
            const float *b = img + (size_t)i * stride;
            int best = 0;
            for (int c = 1; c < p.C; c++)
                if (b[4 + c] >= b[4 + best]) best = c;  // the last of equal scores
            // The class score alone is the score here, and it has to exceed conf; equality is no
            // candidate.
            if (b[4 + best] > p.conf) out.push_back({(float)best, b[4 + best], b[0], b[1], b[2], b[3]});
        }
        return out;
    }
    // Mode 2 takes values without sigmoid and uses neither mask nor biases. Any mode other than 1
    // and 2 falls through to the mode 0 decode.
    const bool raw = p.mode == 2;
    for (int j = 0; j < p.input_num; j++) {
        // hw is the distance between two values of the same cell in neighbouring planes.
        const int h = p.shapes[j][0], w = p.shapes[j][1], hw = h * w;
        const float *img = in[j].data() + (size_t)g * map_floats(p, j);
        // Pixel output, and with it clipping, exists only outside mode 2.
        const bool px = !raw && p.scale_to_image == 1;
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++)
                for (int a = 0; a < p.A; a++) {
                    // Points at plane 0 of the group of box a, at cell (r, c). Value k of that
                    // cell is then grp[k * hw]: 0 to 3 are the box, 4 the objectness, 5 onward the
                    // classes.
                    const float *grp = img + (size_t)a * (p.C + 5) * hw + r * w + c;
                    int best = 0;
                    // The strict comparison keeps the lowest of equal classes, the opposite of
                    // mode 1. Comparing before the sigmoid is enough, since the sigmoid does not
                    // reverse an order.
                    for (int k = 1; k < p.C; k++)
                        if (grp[(5 + k) * hw] > grp[(5 + best) * hw]) best = k;
                    const float bv = grp[(5 + best) * hw], obj = grp[4 * hw];
                    const float score = raw ? bv * obj : sig(bv) * sig(obj);
                    // Written as a negation so that a NaN score is dropped as well as one equal to
                    // conf.
                    if (!(score > p.conf)) continue;
                    // The size of one cell, in pixels or as a fraction of the image. With image_w
                    // = 416 and w = 13 a cell is 32 pixels wide, so column 2 with an offset of 0.5
                    // gives x = 80.
                    const float fx = px ? (float)p.image_w / w : 1.0f / w;
                    const float fy = px ? (float)p.image_h / h : 1.0f / h;
                    float x = ((raw ? grp[0] : sig(grp[0])) + c) * fx;
                    float y = ((raw ? grp[hw] : sig(grp[hw])) + r) * fy;
                    float fw = 1.0f / w, fh = 1.0f / h;
                    if (!raw) {
                        // The bias pair is divided by the map extent times its scale, which gives
                        // a fraction of the network input. For pair (116, 90) on a 13-wide map of
                        // scale 32 the width is 116 / 416 = 0.279, and with image_w = 416 it
                        // becomes 116 pixels again.
                        const int k = (int)p.mask[j * p.mask_group + a];
                        fw = p.biases[2 * k] / (w * p.scale[j]);
                        fh = p.biases[2 * k + 1] / (h * p.scale[j]);
                        if (px) fw *= (float)p.image_w, fh *= (float)p.image_h;
                    }
                    float bw = expf(grp[2 * hw]) * fw, bh = expf(grp[3 * hw]) * fh;
                    // The edges are clamped, not the centre, to 0 and to the extent minus 1; size
                    // and centre are then rebuilt from them. A box whose left edge lies past
                    // image_w - 1 comes out with a negative width, which the suppression counts as
                    // zero area.
                    if (px && p.clip == 1) {
                        const float x1 = std::max(x - bw / 2, 0.0f);
                        const float x2 = std::min(x + bw / 2, (float)(p.image_w - 1));
                        bw = x2 - x1;
                        x = x1 + bw / 2;
                        const float y1 = std::max(y - bh / 2, 0.0f);
                        const float y2 = std::min(y + bh / 2, (float)(p.image_h - 1));
                        bh = y2 - y1;
                        y = y1 + bh / 2;
                    }
                    out.push_back({(float)best, score, x, y, bw, bh});
                }
    }
    return out;
}

// The list is taken by value because the greedy pass sorts it. sx and sy come from letterbox and
// leave the reported coordinates unchanged.
std::vector<cand> ref_nms(const params &p, std::vector<cand> c, float sx, float sy) {
    return qk_test::greedy_centre_nms(std::move(c), p.nms, p.keep_top_k, sx, sy);
}

// Finds the factors by which the overlap test stretches a box of image g, as network extent over
// the extent the image takes when fitted into the network input. Both stay 1 unless mode 2 runs
// with the letterbox on.
void letterbox(const params &p, int g, float *sx, float *sy) {
    *sx = *sy = 1.0f;
    if (p.mode != 2 || p.letterbox != 1) return;
    // An image smaller than the network on both sides is stretched on each axis by itself: 300 x
    // 200 in 608 x 608 gives sx = 2.03 and sy = 3.04. Otherwise the tighter side fills the network
    // and only the other axis gets a factor. That fitted extent uses integer division, so it is
    // truncated: 1000 x 333 gives 608 * 333 / 1000 = 202, not 202.46.
    const int gw = p.sizes[g][0], gh = p.sizes[g][1];
    if (gw < p.net_w && gh < p.net_h) {
        *sx = (float)p.net_w / gw, *sy = (float)p.net_h / gh;
    } else if ((float)p.net_h / gh > (float)p.net_w / gw) {
        *sy = (float)p.net_h / (float)(p.net_w * gh / gw);
    } else {
        *sx = (float)p.net_w / (float)(p.net_h * gw / gh);
    }
}

// Builds the expected output slice by slice, images in ascending order and detections of an image
// in descending score order. The slice length decides where placeholders appear, so it is part of
// the expected result.
std::vector<rec> reference(const params &p, const std::vector<std::vector<float>> &in) {
    // Only the mode and the height of the first map choose between 8 and 16 images per slice.
    const int S = p.mode == 1 || p.shapes[0][0] == 19 ? 8 : 16;
    std::vector<rec> out;
    for (int f = 0; f < p.batch; f += S) {
        // The last slice may be shorter: 20 images in slices of 16 leave one of 4.
        const int s = std::min(S, p.batch - f);
        const size_t before = out.size();
        for (int g = f; g < f + s; g++) {
            float sx, sy;
            letterbox(p, g, &sx, &sy);
            for (const cand &k : ref_nms(p, ref_candidates(p, in, g), sx, sy))
                out.push_back({{(float)g, k.cls, k.score, k.x, k.y, k.w, k.h}});
        }
        // Placeholders are written only when the whole slice found nothing, then one for each of
        // its images. An image without detections gets no record if another image of its slice has
        // some.
        if (out.size() == before)
            for (int g = f; g < f + s; g++) out.push_back({{(float)g, -1, -1, -1, -1, -1, -1}});
    }
    return out;
}

// ---- roads -------------------------------------------------------------------------------

qk_api_yolov3_detect_out_t request_of(const params &p) {
    // Translates params into the request record. scale_to_image, clip, image_h and image_w are not
    // copied, so a case sent as a request has to leave scale_to_image at 0 to agree with the
    // reference.
    qk_api_yolov3_detect_out_t r = {};
    // The three addresses are set whatever input_num says, so a case may ask for one map, or for a
    // refused count such as 2 or 4, without further setup.
    for (int j = 0; j < 3; j++) r.input_addr[j] = kMaps[j];
    r.output_addr = kOut;
    r.input_num = p.input_num;
    r.batch_num = p.batch;
    memcpy(r.map_shapes, p.shapes, sizeof(r.map_shapes));
    r.num_classes = p.C;
    r.num_boxes = p.A;
    r.mask_group_size = p.mask_group;
    r.keep_top_k = p.keep_top_k;
    r.nms_threshold = p.nms;
    r.confidence_threshold = p.conf;
    memcpy(r.biases, p.biases, sizeof(r.biases));
    memcpy(r.anchors_scale, p.scale, sizeof(r.anchors_scale));
    memcpy(r.mask, p.mask, sizeof(r.mask));
    r.yolo_mode = p.mode;
    r.box_elems = p.box_elems;
    r.letterbox_nms = p.letterbox;
    // The copy is sized by the source, which has 20 pairs; pairs beyond it stay 0 from the
    // initialiser.
    memcpy(r.image_sizes, p.sizes, sizeof(p.sizes));
    r.net_h = p.net_h;
    r.net_w = p.net_w;
    return r;
}

// The kernel: the layer called directly (every mode and switch), or the
// dynamic entry; the count goes to kCount.
void yolo_kernel(const void *record) {
    // Copied out instead of cast, so the alignment of the message bytes does not matter.
    kernel_args a;
    memcpy(&a, record, sizeof(a));
    const params &p = a.p;
    // No valid total is negative, so a layer that leaves the count untouched fails the comparison
    // instead of passing as 0.
    int32_t count = -7;
    tpu_initialize();
    if (a.use_api_entry) {
        tensor_spec_t in[3] = {}, out[1] = {};
        // Filled for three maps even when input_num is 1. The channel extent is A groups of C + 5
        // planes, the layout that ref_candidates reads.
        for (int j = 0; j < 3; j++) {
            in[j].addr = kMaps[j];
            in[j].dims = 4;
            in[j].shape[0] = p.batch;
            in[j].shape[1] = p.A * (p.C + 5);
            in[j].shape[2] = p.shapes[j][0];
            in[j].shape[3] = p.shapes[j][1];
        }
        out[0].addr = kOut;
        // The buffer is four bytes longer than the struct, because the entry stores the total
        // inside the spec bytes and it is read back from YOLOV3_DETECT_OUT_COUNT_OFFSET.
        uint8_t spec[sizeof(yolov3_detect_out_spec_t) + 4];
        // mode, box_elems and the letterbox values are not passed on, so a case through this entry
        // matches the reference only in mode 0.
        yolov3_detect_out_spec_t s = {};
        s.input_num = p.input_num;
        s.batch_num = p.batch;
        s.num_classes = p.C;
        s.num_boxes = p.A;
        s.mask_group_size = p.mask_group;
        s.keep_top_k = p.keep_top_k;
        s.nms_threshold = p.nms;
        s.confidence_threshold = p.conf;
        memcpy(s.biases, p.biases, sizeof(s.biases));
        memcpy(s.anchors_scale, p.scale, sizeof(s.anchors_scale));
        memcpy(s.mask, p.mask, sizeof(s.mask));
        s.scale_to_image = p.scale_to_image;
        s.clip_to_image = p.clip;
        s.image_h = p.image_h;
        s.image_w = p.image_w;
        memcpy(spec, &s, sizeof(s));
        // A non-zero pattern, so that bytes the entry leaves unwritten cannot be read as a total
        // of 0.
        memset(spec + sizeof(s), 0x5a, 4);
        api_yolov3_detect_out(in, out, spec);
        memcpy(&count, spec + YOLOV3_DETECT_OUT_COUNT_OFFSET, 4);
    } else {
        const global_addr_t addrs[3] = {kMaps[0], kMaps[1], kMaps[2]};
        nodechip_yolov3_detect_out(addrs, kOut, 0, p.input_num, p.batch, &p.shapes[0][0], p.nms,
                                   p.conf, 0.0f, p.C, p.A, p.mask_group, p.keep_top_k, p.biases,
                                   p.scale, p.mask, &count, p.scale_to_image, p.clip, p.image_h,
                                   p.image_w, p.mode, p.box_elems, p.letterbox, &p.sizes[0][0],
                                   p.net_h, p.net_w);
    }
    // The order matters: wait for the engines, store the count in global memory, then flush the
    // cache so that the host reads the new value and not the old one.
    tpu_poll();
    memcpy(tpu_global_mem_addr(kCount), &count, 4);
    tpu_flush_cache(kCount, 64);
}

void put_inputs(const std::vector<std::vector<float>> &in) {
    for (size_t j = 0; j < in.size(); j++) write_global(kMaps[j], in[j]);
}

// Has to run before the layer. The pattern covers the record area too, so records left by an
// earlier run in the same test cannot pass as new output.
void guard_output(size_t records) { qk_test::guard_records(kOut, records); }

// With an empty list it still checks that the seven words at kOut hold the guard, which is how
// "nothing written" is tested.
void expect_records(const std::vector<rec> &want) { qk_test::expect_records_at(kOut, want); }

// Feature maps of uniform random logits; objectness from [obj_lo, obj_hi].
std::vector<std::vector<float>> random_maps(const params &p, unsigned seed, float obj_lo,
                                            float obj_hi) {
    // The fixed seed makes the input repeatable. Sizes between -1 and 1 keep the exponential
    // between about 0.37 and 2.72 times the base size. The objectness range controls how many
    // boxes pass: at -6 the sigmoid is about 0.0025, far below a conf of 0.5.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> logit(-4, 4), xy(-2, 2), wh(-1, 1), obj(obj_lo, obj_hi);
    std::vector<std::vector<float>> in;
    for (int j = 0; j < p.input_num; j++) {
        const int hw = p.shapes[j][0] * p.shapes[j][1];
        std::vector<float> m(map_floats(p, j) * p.batch);
        // Images follow each other without gaps and each holds A groups of equal size, so one
        // index runs over both.
        for (int g = 0; g < p.batch * p.A; g++) {
            float *grp = m.data() + (size_t)g * (p.C + 5) * hw;
            for (int i = 0; i < hw; i++) {
                grp[i] = xy(rng), grp[hw + i] = xy(rng);
                grp[2 * hw + i] = wh(rng), grp[3 * hw + i] = wh(rng);
                grp[4 * hw + i] = obj(rng);
            }
            for (int i = 5 * hw; i < (p.C + 5) * hw; i++) grp[i] = logit(rng);
        }
        in.push_back(std::move(m));
    }
    return in;
}

// Sides 13, 26 and 52 go with the default scales 32, 16 and 8, since each product is 416. The
// first three mask values are 6, 7 and 8, so the coarsest map takes the largest pairs, starting
// with (116, 90). One image has 3 x (169 + 676 + 2704) = 10647 boxes.
params standard_three_maps(int batch) {
    params p;
    p.input_num = 3;
    p.batch = batch;
    p.C = 80;
    p.A = 3;
    const int shapes[3] = {13, 26, 52};
    for (int j = 0; j < 3; j++) p.shapes[j][0] = p.shapes[j][1] = shapes[j];
    const float biases[18] = {10, 13, 16, 30, 33, 23, 30, 61, 62, 45, 59, 119, 116, 90, 156, 198, 373, 326};
    memcpy(p.biases, biases, sizeof(biases));
    const float mask[9] = {6, 7, 8, 3, 4, 5, 0, 1, 2};
    memcpy(p.mask, mask, sizeof(mask));
    p.nms = 0.45f;
    p.conf = 0.5f;
    p.keep_top_k = 200;
    return p;
}

class Yolov3Test : public ::testing::Test {
protected:
    // Runs once per suite, so the kernel is registered for Yolov3DeathTest as well, which shares
    // this class.
    static void SetUpTestSuite() { tpu_register_kernel_func(kKernel, yolo_kernel); }
    void SetUp() override { ASSERT_EQ(qk_host_open(0, kMem), 0); }
    void TearDown() override {
        allow_atomic_cmodel_assert();
        EXPECT_EQ(qk_host_close(0), 0);
    }
    // Returns the status of the host call, not the number of records; that is read separately with
    // qk_host_result_count.
    static int32_t request(const params &p) {
        const qk_api_yolov3_detect_out_t r = request_of(p);
        return qk_host_request(0, QK_API_ID_YOLOV3_DETECT_OUT, &r, sizeof(r));
    }
    // The layer through the kernel; returns the count it reported.
    static int32_t kernel(const params &p, bool api_entry = false) {
        // Wraps the case into a message that names the kernel, runs it and reads the count that
        // yolo_kernel stored at kCount. The status is checked with EXPECT because ASSERT cannot be
        // used in a function that returns a value.
        kernel_args a = {};
        a.p = p;
        a.use_api_entry = api_entry ? 1 : 0;
        const std::vector<uint8_t> msg = qk_test::zelk_payload(kKernel, a);
        EXPECT_EQ(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()), 0);
        return read_back<int32_t>(kCount, 1)[0];
    }
    // Both checks of one case through the kernel.
    static void kernel_case(const params &p, const std::vector<std::vector<float>> &in,
                            const char *what) {
        SCOPED_TRACE(what);
        put_inputs(in);
        const std::vector<rec> want = reference(p, in);
        // The guard needs the expected number of records, so the reference runs first; it also
        // overwrites the output area, so it has to come before the kernel.
        guard_output(want.size());
        EXPECT_EQ(kernel(p), (int32_t)want.size());
        expect_records(want);
    }
};

// ---- the request -------------------------------------------------------------------------

TEST_F(Yolov3Test, RequestThreeMapsMatchesTheReference) {
    const params p = standard_three_maps(2);
    const auto in = random_maps(p, 11, -9, 1.5f);
    put_inputs(in);
    const std::vector<rec> want = reference(p, in);
    // Keeps the case meaningful: without this, two images with nothing but placeholders would pass
    // too.
    ASSERT_GT(want.size(), 20u);
    guard_output(want.size());
    testing::internal::CaptureStdout();
    ASSERT_EQ(request(p), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("QK_API_ID_YOLOV3_DETECT_OUT: qk_api_yolov3_detect_out\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("exit api_route"), std::string::npos) << out;
    expect_records(want);
    EXPECT_EQ(qk_host_result_count(0), (uint32_t)want.size());
}

// One 13 x 13 map, 20 images, detections only in image 3.
TEST_F(Yolov3Test, SlicesAndPlaceholders) {
    for (int side : {13, 19}) {
        SCOPED_TRACE(side);
        params p;
        p.batch = 20;
        p.C = 4;
        p.A = 2;
        p.shapes[0][0] = p.shapes[0][1] = side;
        p.biases[0] = p.biases[1] = 30;
        p.mask[0] = 0, p.mask[1] = 0;
        p.scale[0] = 32;
        // Objectness of -6 or less leaves no candidate in any image; the loop below then raises it
        // to 6 in up to five cells of image 3. The 9 there is C + 5, the planes of one box group.
        auto in = random_maps(p, 3, -12, -6);
        std::mt19937 rng(9);
        const size_t per = map_floats(p, 0);
        const int hw = side * side;
        for (int k = 0; k < 5; k++) in[0][3 * per + (size_t)(rng() % 2) * 9 * hw + 4 * hw + rng() % hw] = 6;
        put_inputs(in);
        const std::vector<rec> want = reference(p, in);
        // Side 13 cuts 20 images into 0 to 15 and 16 to 19, so only the last 4 get placeholders.
        // Side 19 cuts them into 0 to 7, 8 to 15 and 16 to 19, so 12 do, starting with image 8.
        const size_t holders = side == 13 ? 4 : 12;
        ASSERT_GT(want.size(), holders);
        for (size_t i = 0; i < want.size() - holders; i++) ASSERT_EQ(want[i].v[0], 3.0f);
        EXPECT_EQ(want[want.size() - holders].v[0], side == 13 ? 16.0f : 8.0f);
        guard_output(want.size());
        ASSERT_EQ(request(p), 0);
        expect_records(want);
        EXPECT_EQ(qk_host_result_count(0), (uint32_t)want.size());
    }
}

// Mode 1 cuts slices of 8 whatever the map shape: 12 images, boxes only in
// image 0, so images 8 to 11 get placeholders.
TEST_F(Yolov3Test, Mode1SlicesOfEight) {
    params p;
    p.mode = 1;
    p.batch = 12;
    p.C = 3;
    p.box_elems = 4 * (p.C + 4);
    // In the other modes this shape means slices of 16, so the expected 8 records show that the
    // mode decides.
    p.shapes[0][0] = p.shapes[0][1] = 13;
    p.conf = 0.5f;
    std::vector<float> v((size_t)p.batch * p.box_elems, 0.1f);
    // Four boxes 4 wide and 10 apart do not overlap, and their scores run from 0.6 to 0.9 while
    // the fill of 0.1 stays below conf. That gives 4 detections, then 4 placeholders from record 4
    // on.
    for (int i = 0; i < 4; i++) {
        float *b = v.data() + (size_t)i * (p.C + 4);
        b[0] = 10.0f * i, b[1] = 5, b[2] = 4, b[3] = 4, b[4 + i % 3] = 0.6f + 0.1f * i;
    }
    const std::vector<std::vector<float>> in = {v};
    const std::vector<rec> want = reference(p, in);
    ASSERT_EQ(want.size(), 8u);
    EXPECT_EQ(want[4].v[0], 8.0f);
    kernel_case(p, in, "mode 1, 12 images");
}

TEST_F(Yolov3Test, KeepTopKZeroWritesPlaceholdersOnly) {
    params p = standard_three_maps(3);
    // There are candidates, but the greedy loop keeps none, so the slice of three images counts as
    // empty.
    p.keep_top_k = 0;
    const auto in = random_maps(p, 5, -4, 4);
    put_inputs(in);
    guard_output(3);
    ASSERT_EQ(request(p), 0);
    expect_records(reference(p, in));
    EXPECT_EQ(qk_host_result_count(0), 3u);
}

// ---- the dynamic entry -------------------------------------------------------------------

TEST_F(Yolov3Test, DynamicEntryStoresTheTotal) {
    params p = standard_three_maps(2);
    p.scale_to_image = 1;
    p.clip = 1;
    // Width and height differ, so that swapping them would show in the results.
    p.image_w = 416;
    p.image_h = 320;
    const auto in = random_maps(p, 17, -9, 1.5f);
    put_inputs(in);
    const std::vector<rec> want = reference(p, in);
    guard_output(want.size());
    EXPECT_EQ(kernel(p, true), (int32_t)want.size());
    expect_records(want);
    // No detections: one placeholder per image, counted.
    p.conf = 2.0f;
    // A score is a product of two sigmoids and cannot exceed 1, so a conf of 2 rejects all boxes.
    guard_output(2);
    EXPECT_EQ(kernel(p, true), 2);
    expect_records(reference(p, in));
    // No image: nothing written, 0 stored.
    p.batch = 0;
    guard_output(0);
    EXPECT_EQ(kernel(p, true), 0);
    expect_records({});
}

// ---- decode and filter -------------------------------------------------------------------

// One cell of one map per image: the group values given, the rest 0.
std::vector<std::vector<float>> one_cell(const params &p, const std::vector<float> &group) {
    // On a 1 x 1 map the planes are one float apart, so group lists x, y, w, h, objectness and
    // then the class values. It goes to the first box of the first image.
    std::vector<float> m(map_floats(p, 0) * p.batch, 0.0f);
    for (size_t i = 0; i < group.size(); i++) m[i] = group[i];
    return {m};
}

TEST_F(Yolov3Test, DecodeAndFilterCases) {
    params p;
    p.biases[0] = 20, p.biases[1] = 10;
    p.scale[0] = 1;
    p.nms = 1.0f;
    // A score exactly at the threshold is no candidate: raw scores in mode 2.
    {
        params q = p;
        q.mode = 2;
        q.C = 2;
        q.conf = 0.25f;
        // 0.5 x 0.5 is exactly 0.25 in binary, so the test is on true equality and not on
        // rounding; the strict comparison leaves one placeholder.
        kernel_case(q, one_cell(q, {0.5f, 0.5f, 0, 0, 0.5f, 0.5f, 0.25f}), "at the threshold");
        kernel_case(q, one_cell(q, {0.5f, 0.5f, 0, 0, 0.5f, 0.5f, 0.26f}), "above it");
    }
    // Equal best values report the lower class; C = 5, class 4 can win.
    {
        params q = p;
        q.C = 5;
        q.conf = 0.1f;
        // Classes 1, 2 and 4 share the value 2. The next case raises class 4 to 2.5, so the last
        // class has to be looked at as well.
        kernel_case(q, one_cell(q, {0, 0, 0, 0, 3, 1, 2, 2, 0, 2}), "ties: class 1");
        kernel_case(q, one_cell(q, {0, 0, 0, 0, 3, 1, 2, 2, 0, 2.5f}), "class 4");
        q.C = 1;
        kernel_case(q, one_cell(q, {0, 0, 0, 0, 3, -1}), "one class");
    }
    // 1100 classes: the tie lies across the first 1024.
    {
        params q = p;
        q.C = 1100;
        q.conf = 0.1f;
        std::vector<float> g(1105, 0.0f);
        g[4] = 3;
        g[5 + 1050] = 4;
        g[5 + 1090] = 4;
        kernel_case(q, one_cell(q, g), "1100 classes, tie past 1024");
        // Before this line classes 1050 and 1090 tie and 1050 is expected; now class 7 ties with
        // them and has to win.
        g[5 + 7] = 4;
        kernel_case(q, one_cell(q, g), "1100 classes, tie across chunks");
    }
    // Scaled to a 100-wide image: centre 2, width 10 becomes 3.5 and 7 with
    // clipping, stays outside without it; without scaling nothing is clipped.
    {
        params q = p;
        q.C = 1;
        q.conf = 0.1f;
        q.scale_to_image = 1;
        q.image_w = 100;
        q.image_h = 100;
        q.biases[0] = 10;  // w = exp(0) x 10 / 1 x 100 / ... (map 1 x 1 of stride 100)
        q.biases[1] = 10;
        q.scale[0] = 100;
        // x = (sigmoid(tx) + 0) x 100 = 2 for tx = logit(0.02).
        const float tx = logf(0.02f / 0.98f);
        // The box spans -3 to 7 across, so clipping leaves 0 to 7. Vertically the centre is 50 and
        // the height 10, so that axis is not clipped.
        const auto in = one_cell(q, {tx, 0, 0, 0, 3, 1});
        q.clip = 1;
        put_inputs(in);
        guard_output(1);
        // Checked against literal numbers as well, so a mistake shared by the layer and the
        // reference would still show.
        ASSERT_EQ(kernel(q), 1);
        const rec r = read_back<rec>(kOut, 1)[0];
        EXPECT_NEAR(r.v[3], 3.5f, 1e-4f);
        EXPECT_NEAR(r.v[5], 7.0f, 1e-4f);
        kernel_case(q, in, "clip");
        q.clip = 0;
        kernel_case(q, in, "no clip");
        q.scale_to_image = 0;
        q.clip = 1;
        kernel_case(q, in, "clip without scaling");
    }
}

// s = 1 with three maps: every box a candidate. The top score sits in the
// last box of the last map, so it only wins when every box was held;
// suppression by threshold 0 leaves that one.
TEST_F(Yolov3Test, SingleImageHoldsEveryBox) {
    for (int n : {13, 10}) {
        SCOPED_TRACE(n);
        params p = standard_three_maps(1);
        p.C = 2;
        // The first round gives 10647 boxes, the second, with sides 10, 30 and 50, gives 3 x 3500
        // = 10500.
        const int sides[3] = {n, n == 13 ? 26 : 30, n == 13 ? 52 : 50};
        for (int j = 0; j < 3; j++) p.shapes[j][0] = p.shapes[j][1] = sides[j];
        // Scores are not negative, so a conf of -1 lets each box through. With a threshold of 0
        // the test 0 x union > intersection cannot hold, so everything after the first box is
        // suppressed.
        p.conf = -1.0f;
        p.nms = 0.0f;
        auto in = random_maps(p, 23, -3, 3);
        const int hw = sides[2] * sides[2];
        // The last cell of box 2 in map 2 gets 30 for objectness and for class 0, whose sigmoids
        // round to 1. Elsewhere objectness stays at or below 3, so no other score exceeds about
        // 0.953.
        in[2][(size_t)2 * (p.C + 5) * hw + 4 * hw + hw - 1] = 30;
        in[2][(size_t)2 * (p.C + 5) * hw + 5 * hw + hw - 1] = 30;
        kernel_case(p, in, "top in the last box");
    }
}

// ---- sort, suppression and output --------------------------------------------------------

// Mode 1 input: boxes (x, y, w, h, C scores), decoded as given.
std::vector<std::vector<float>> mode1_boxes(const std::vector<std::vector<float>> &boxes) {
    // Boxes are joined without padding, so each needs exactly C + 4 values.
    std::vector<float> v;
    for (const auto &b : boxes) v.insert(v.end(), b.begin(), b.end());
    return {v};
}

// boxes is the number per image, and the input has to hold batch times as many.
params mode1(int C, int boxes, int batch = 1) {
    params p;
    p.mode = 1;
    p.C = C;
    p.box_elems = boxes * (C + 4);
    p.batch = batch;
    p.conf = 0.1f;
    p.nms = 0.5f;
    return p;
}

// n disjoint unit boxes on a grid with distinct scores in shuffled order.
std::vector<std::vector<float>> disjoint(int n, unsigned seed) {
    // Boxes 2 wide stand 3 apart in rows of 50, which leaves a gap of 1, so none suppresses
    // another. Scores run from 0.2 to below 0.9, above the conf of 0.1 that mode1 sets, and the
    // shuffle makes the sort do real work.
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    std::vector<std::vector<float>> b;
    for (int i = 0; i < n; i++)
        b.push_back({(float)(i % 50) * 3, (float)(i / 50) * 3, 2, 2, 0.2f + 0.7f * order[i] / n});
    return b;
}

TEST_F(Yolov3Test, SuppressionCases) {
    kernel_case(mode1(1, 1), mode1_boxes({{5, 5, 2, 2, 0.6f}}), "one candidate");
    kernel_case(mode1(1, 2), mode1_boxes({{5, 5, 2, 2, 0.8f}, {5, 5, 2, 2, 0.9f}}), "equal boxes");
    params q = mode1(1, 3);
    q.nms = 0.01f;
    // The first two boxes share the edge x = 6: the intersection is 0 and 0.01 x 8 is greater, so
    // both stay. The zero-width box is not the first in score order and is dropped, which leaves 2
    // records.
    const auto touching = mode1_boxes({{5, 5, 2, 2, 0.8f}, {7, 5, 2, 2, 0.9f}, {20, 5, 0, 2, 0.7f}});
    kernel_case(q, touching, "touching, zero width");
    put_inputs(touching);
    guard_output(2);
    EXPECT_EQ(kernel(q), 2);
    // Now 0 > 0 fails, so even a touching box is suppressed and only the one with score 0.9
    // remains.
    q.nms = 0.0f;
    kernel_case(q, touching, "threshold 0");
    // Mode 1 takes the last of equal class scores.
    kernel_case(mode1(3, 1), mode1_boxes({{5, 5, 2, 2, 0.5f, 0.7f, 0.7f}}), "mode 1 ties");
}

TEST_F(Yolov3Test, ProcessorAndEnginePathsWriteTheSameBytes) {
    params p = mode1(1, 100);
    const auto in = mode1_boxes(disjoint(100, 4));
    put_inputs(in);
    // The two runs differ only in keep_top_k. The boxes are disjoint and sorted by score, so the
    // cut at 99 drops just the lowest one and the first 99 records have to agree. They are read as
    // integers to compare bits, not values within a tolerance.
    p.keep_top_k = 99;
    guard_output(100);
    ASSERT_EQ(kernel(p), 99);
    const std::vector<uint32_t> by_processor = read_back<uint32_t>(kOut, 99 * 7);
    expect_records(reference(p, in));
    p.keep_top_k = 100;
    guard_output(100);
    ASSERT_EQ(kernel(p), 100);
    const std::vector<uint32_t> by_engines = read_back<uint32_t>(kOut, 99 * 7);
    EXPECT_EQ(by_processor, by_engines);
    expect_records(reference(p, in));
}

TEST_F(Yolov3Test, FifteenHundredDisjointCandidatesInTwoRounds) {
    params p = mode1(1, 1500);
    p.keep_top_k = 1500;
    const auto in = mode1_boxes(disjoint(1500, 8));
    const std::vector<rec> want = reference(p, in);
    ASSERT_EQ(want.size(), 1500u);
    // Strictly falling scores mean that the expected order does not rest on how ties are broken.
    for (size_t i = 1; i < want.size(); i++) ASSERT_GT(want[i - 1].v[2], want[i].v[2]);
    kernel_case(p, in, "1500");
}

// Mode 2 on one side x side map of two classes.
params mode2(int batch, int A, int side) {
    params p;
    p.mode = 2;
    p.batch = batch;
    p.C = 2;
    p.A = A;
    p.shapes[0][0] = p.shapes[0][1] = side;
    p.conf = 0.05f;
    return p;
}

// Random raw values in [0, 0.5]: mode 2 applies no sigmoid.
std::vector<std::vector<float>> mode2_maps(const params &p, unsigned seed) {
    auto in = random_maps(p, seed, 0, 1);
    // The sign is removed because mode 2 multiplies class value and objectness directly, so two
    // negative values would give a positive score.
    for (float &v : in[0]) v = std::fabs(v) * 0.5f;
    return in;
}

TEST_F(Yolov3Test, Mode2LetterboxScalesTheOverlapOnly) {
    params p = mode2(2, 3, 8);
    p.nms = 0.3f;
    p.letterbox = 1;
    p.net_h = p.net_w = 608;
    // The two images take different branches of letterbox: 1920 x 1080 fills the width and gets
    // only sy, 300 x 200 is smaller on both sides and gets both factors.
    p.sizes[0][0] = 1920, p.sizes[0][1] = 1080;
    p.sizes[1][0] = 300, p.sizes[1][1] = 200;
    float sx, sy;
    letterbox(p, 0, &sx, &sy);
    EXPECT_EQ(sx, 1.0f);
    // 342 is the fitted height, 608 x 1080 / 1920.
    EXPECT_EQ(sy, 608.0f / 342.0f);
    const auto in = mode2_maps(p, 31);
    kernel_case(p, in, "letterbox");
    p.letterbox = 0;
    kernel_case(p, in, "no letterbox");
}

// Mode 2 without the letterbox reads no image size, so a request may carry
// more images than the record has size pairs.
TEST_F(Yolov3Test, Mode2RequestBeyondFiftyImagesWithoutLetterbox) {
    const params p = mode2(51, 1, 2);
    const auto in = mode2_maps(p, 41);
    put_inputs(in);
    const std::vector<rec> want = reference(p, in);
    // If nothing were detected there would be exactly 51 placeholders, so more than 51 records
    // proves real detections.
    ASSERT_GT(want.size(), 51u);
    EXPECT_EQ(want.back().v[0], 50.0f);
    guard_output(want.size());
    ASSERT_EQ(request(p), 0);
    expect_records(want);
    EXPECT_EQ(qk_host_result_count(0), (uint32_t)want.size());
}

// ---- refusals ----------------------------------------------------------------------------

using Yolov3DeathTest = Yolov3Test;

// Puts the routing line in front of an expected message. substr(1) drops the first character of
// re, which has to be its own ^, because the anchor now belongs before the routing line.
std::string routed(const std::string &re) {
    return "^QK_API_ID_YOLOV3_DETECT_OUT: qk_api_yolov3_detect_out\n" + re.substr(1);
}

// Runs inside the death test's child process, so forbidding the switch there does not reach the
// parent. For the layer's own checks the tests expect exit code 233 with the switch on and 255
// with it off; some other checks give 255 either way.
void run_request(const params &p, bool switch_on) {
    if (!switch_on) forbid_atomic_cmodel_assert();
    const qk_api_yolov3_detect_out_t r = request_of(p);
    qk_host_request(0, QK_API_ID_YOLOV3_DETECT_OUT, &r, sizeof(r));
}

TEST_F(Yolov3DeathTest, ShortRecordWhateverTheSwitch) {
    const std::vector<uint8_t> rec(632, 0);
    for (bool on : {true, false}) {
        EXPECT_EXIT(QK_DEATH({
                        if (!on) forbid_atomic_cmodel_assert();
                        qk_host_request(0, QK_API_ID_YOLOV3_DETECT_OUT, rec.data(), 632);
                    }),
                    testing::ExitedWithCode(255),
                    routed(qk_test::assert_re(kHeaderPath, "qk_api_yolov3_detect_out", "26",
                                              "size == sizeof(qk_api_yolov3_detect_out_t)",
                                              "none.")));
    }
}

TEST_F(Yolov3DeathTest, TooManyCandidates) {
    // One box more than the 16000 that the expected message allows. Each scores 0.5 against a conf
    // of 0, so all of them become candidates.
    params p = mode1(1, 16001);
    p.conf = 0.0f;
    std::vector<float> v((size_t)16001 * 5, 0.5f);
    write_global(kMaps[0], v);
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(233),
                routed(qk_test::request_re(kLayerPath, "_yolov3_nms_v2", "1147",
                                           "proposal_size <= (16000)")));
    EXPECT_EXIT(QK_DEATH(run_request(p, false)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kLayerPath, "_yolov3_nms_v2", "1147",
                                          "proposal_size <= (16000)", "none.")));
}

TEST_F(Yolov3DeathTest, CountsAndIndicesAreRefused) {
    params p = standard_three_maps(1);
    p.input_num = 2;
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(233),
                routed(qk_test::request_re(kLayerPath, "nodechip_yolov3_detect_out", "4207",
                                           "input_num == 3 || input_num == 1")));
    // Four maps: the layer's own check under the switch, on both roads;
    // without the switch the layer refuses to read past its three maps.
    p.input_num = 4;
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(233),
                routed(qk_test::request_re(kLayerPath, "nodechip_yolov3_detect_out", "4207",
                                           "input_num == 3 || input_num == 1")));
    EXPECT_EXIT(QK_DEATH(run_request(p, false)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kLayerPath, "nodechip_yolov3_detect_out", "[0-9]+",
                                          "input_num <= 3", "input_num=4")));
    EXPECT_EXIT(QK_DEATH(kernel(p, true)), testing::ExitedWithCode(233),
                "^QK_API_ZELK: qk_api_zelk\n" +
                    qk_test::request_re(kLayerPath, "nodechip_yolov3_detect_out", "4207",
                                        "input_num == 3 || input_num == 1")
                        .substr(1));
    // A copy of p, which still has input_num = 4 at this point, so the count is set back to 1 to
    // get past that check.
    params m2 = p;
    m2.input_num = 1;
    m2.mode = 2;
    m2.batch = 51;
    m2.letterbox = 1;
    EXPECT_EXIT(QK_DEATH(run_request(m2, false)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kHeaderPath, "qk_api_yolov3_detect_out", "26",
                                          "batch_num <= 50", "batch_num=51")));
    params bad_mask = standard_three_maps(1);
    // Index 4 is map 1, box 1, since 1 x 3 + 1 = 4. The value 9 is the first past the nine bias
    // pairs.
    bad_mask.mask[4] = 9;
    EXPECT_EXIT(QK_DEATH(run_request(bad_mask, false)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kLayerPath, "nodechip_yolov3_detect_out", "[0-9]+",
                                          "0 <= (int)mask[i] <= 8",
                                          "map 1, box 1: mask value 9")));
    // A mode outside 0 to 2 decodes as mode 0 does, reading the mask and the
    // biases by it: checked as mode 0 is, instead of reading past them.
    params odd_mode = bad_mask;
    odd_mode.mode = 3;
    EXPECT_EXIT(QK_DEATH(run_request(odd_mode, false)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kLayerPath, "nodechip_yolov3_detect_out", "[0-9]+",
                                          "0 <= (int)mask[i] <= 8",
                                          "map 1, box 1: mask value 9")));
    params lb = m2;
    lb.batch = 2;
    lb.letterbox = 1;
    lb.net_h = lb.net_w = 608;
    lb.sizes[0][0] = 640, lb.sizes[0][1] = 480;
    // Image 0 has a valid size, so the message has to name image 1.
    lb.sizes[1][0] = 0, lb.sizes[1][1] = 480;
    EXPECT_EXIT(QK_DEATH(run_request(lb, true)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kLayerPath, "nodechip_yolov3_detect_out", "[0-9]+",
                                          "image_w > 0 && image_h > 0", "image 1: 0 x 480")));
}

// Map extents whose group of C + 5 planes passes the int64 range: the slice's
// arrays are sized with saturation and refused by the L2 allocator.
TEST_F(Yolov3DeathTest, MapsPastTheInt64RangeAreRefusedAsTooLarge) {
    params p = standard_three_maps(1);
    // 2147483647 squared is about 4.6e18 and still fits int64; times the 85 planes of a group it
    // does not. No input is written, since the refusal is expected at allocation.
    p.shapes[0][0] = p.shapes[0][1] = 2147483647;
    const char *expr = "res + size <= tpu_l2_sram_get_start_addr() + tpu_l2_sram_size()";
    EXPECT_EXIT(QK_DEATH(run_request(p, true)), testing::ExitedWithCode(233),
                routed(qk_test::request_re(kLayerPath, "l2sram_alloc", "[0-9]+", expr)));
    EXPECT_EXIT(QK_DEATH(run_request(p, false)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kLayerPath, "l2sram_alloc", "[0-9]+", expr, "none.")));
    // Many boxes and classes on a large map: the array size passes 2^64.
    params q = standard_three_maps(1);
    // Mode 2 with one map uses no mask or biases, so the large A does not lead to a mask check
    // before the allocation.
    q.mode = 2;
    q.input_num = 1;
    q.A = 2147483647;
    q.C = 2147483600;
    q.shapes[0][0] = q.shapes[0][1] = 2147483647;
    EXPECT_EXIT(QK_DEATH(run_request(q, false)), testing::ExitedWithCode(255),
                routed(qk_test::assert_re(kLayerPath, "l2sram_alloc", "[0-9]+", expr, "none.")));
}

}  // namespace

}  // namespace host_yolov3_detect_out_end_to_end_test
