// The YOLOv3 detection output request (id 59) from the host's post to the
// poll's return: three maps of 13, 26 and 52 cells per side, 3 boxes per
// cell, 80 classes, 16 images, about 100 candidates per image. Figure:
// "YOLOv3 images per second".
#include <benchmark/benchmark.h>

#include <string.h>

#include <random>
#include <vector>

#include "host_request_bench.h"
#include "nodechip_yolov3_detect_out.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

// Builds three synthetic feature maps, uploads them one behind another and times a detection
// request over them. The address cursor that places the maps also yields the output address, so
// the maps must be laid out before the record is complete. One generator feeds all three maps, so
// changing their order or the number of draws changes the data of the later ones.
constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 256ull << 20;
constexpr int kImages = 16, kClasses = 80, kBoxes = 3;
constexpr int kSides[3] = {13, 26, 52};

// Random logits; objectness low except in about 100 boxes per image.
std::vector<float> make_map(int side, int candidates_per_image, std::mt19937 &rng) {
    // Values are ordered by image, box, channel, then cell: channels 0 to 3 are box terms, 4 is
    // objectness and 5 to 84 are classes.
    const size_t hw = (size_t)side * side, group = (kClasses + 5) * hw;
    std::vector<float> m((size_t)kImages * kBoxes * group);
    std::uniform_real_distribution<float> logit(-4, 4), obj_low(-12, -8);
    for (size_t i = 0; i < m.size(); i++) m[i] = logit(rng);
    for (int g = 0; g < kImages * kBoxes; g++) {
        float *obj = m.data() + (size_t)g * group + 4 * hw;
        for (size_t i = 0; i < hw; i++) obj[i] = obj_low(rng);
    }
    for (int n = 0; n < kImages; n++) {
        for (int k = 0; k < candidates_per_image; k++) {
            // Draws may repeat a box and cell, so the count is an upper limit on distinct
            // candidates.
            const size_t a = rng() % kBoxes, cell = rng() % hw;
            float *grp = m.data() + ((size_t)n * kBoxes + a) * group;
            // Through a sigmoid 6 gives about 0.998, while the background's -8 or less stays below
            // 0.0004, far under the 0.5 threshold.
            grp[4 * hw + cell] = 6;
            grp[(5 + rng() % kClasses) * hw + cell] = 6;
        }
    }
    return m;
}

void BM_yolov3_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    std::mt19937 rng(77);
    qk_api_yolov3_detect_out_t r = {};
    // 8 + 25 + 67 makes the 100 candidates per image.
    const int per_map[3] = {8, 25, 67};
    uint64_t at = kGlobal;
    for (int j = 0; j < 3; j++) {
        const std::vector<float> m = make_map(kSides[j], per_map[j], rng);
        qk_host_s2d(0, at, m.data(), m.size() * 4);
        r.input_addr[j] = at;
        r.map_shapes[j][0] = r.map_shapes[j][1] = kSides[j];
        // Rounds up to the next MiB: the 13-cell map's 2,758,080 bytes advance the cursor by 3
        // MiB.
        at += (m.size() * 4 + 0xfffff) & ~0xfffffull;
    }
    r.output_addr = at;
    r.input_num = 3;
    r.batch_num = kImages;
    r.num_classes = kClasses;
    r.num_boxes = kBoxes;
    r.mask_group_size = 3;
    r.keep_top_k = 200;
    r.nms_threshold = 0.45f;
    r.confidence_threshold = 0.5f;
    const float biases[18] = {10, 13, 16, 30,  33,  23,  30,  61,  62,
                              45, 59, 119, 116, 90, 156, 198, 373, 326};
    memcpy(r.biases, biases, sizeof(biases));
    // Entries follow the map order, coarsest first: 13 x 32, 26 x 16 and 52 x 8 all give 416, and
    // mask starts with the largest biases pairs, 6 to 8.
    const float scale[3] = {32, 16, 8}, mask[9] = {6, 7, 8, 3, 4, 5, 0, 1, 2};
    memcpy(r.anchors_scale, scale, sizeof(scale));
    memcpy(r.mask, mask, sizeof(mask));
    {
        qk_bench::QuietStdout quiet;
        qk_host_request(0, QK_API_ID_YOLOV3_DETECT_OUT, &r, sizeof(r));  // warm-up
        for (auto _ : state)
            benchmark::DoNotOptimize(
                qk_host_request(0, QK_API_ID_YOLOV3_DETECT_OUT, &r, sizeof(r)));
    }
    state.counters["YOLOv3 images per second"] = benchmark::Counter(
        (double)kImages * (double)state.iterations(), benchmark::Counter::kIsRate);
    // Read while the device is still open; it averages the record count over the 16 images.
    state.counters["records per image"] = (double)qk_host_result_count(0) / kImages;
    qk_host_close(0);
}
BENCHMARK(BM_yolov3_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
