// The YOLOv5 detection outputs through a registered kernel, timed from the
// host's post to the poll's return. Figures: "YOLOv5 images per second"
// (maps 80, 40 and 20, 3 anchors, 80 classes, batch 4, about 200 candidates
// per image) and "YOLOv5 without-decode images per second" (25200 boxes of
// 85 values, about 200 candidates per image).
#include <benchmark/benchmark.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "firmware_runtime.h"
#include "host_request_bench.h"
#include "nodechip_yolov5_detect_out.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

// Registers two detection kernels by name and times each through a request that carries the name
// and a parameter block. Both benchmarks open the device, upload synthetic candidates, build the
// message and close the device at the end. The decoding case leaves its loop to time_message,
// which reuses the uploaded input; the other runs its own loop because its input has to be
// restored before every request.
constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 256ull << 20;
constexpr int kClasses = 80, kBoxes = 3, kBatch = 4;
constexpr int kSides[3] = {80, 40, 20};

void decode_kernel(const void *p) { zelk_api_yolov5_detect_out(p); }
void plain_kernel(const void *p) { zelk_api_yolov5_out_without_decode(p); }

template <typename Param>
std::vector<uint8_t> message(const char *name, const Param &p) {
    // The zero fill also terminates the name, which must be shorter than QK_API_ZELK_ARGS_OFFSET
    // or the parameters would overwrite its end. Param is copied as raw bytes, so it has to be
    // trivially copyable.
    std::vector<uint8_t> m(QK_API_ZELK_ARGS_OFFSET + sizeof(p), 0);
    memcpy(m.data(), name, strlen(name));
    memcpy(m.data() + QK_API_ZELK_ARGS_OFFSET, &p, sizeof(p));
    return m;
}

// Expects an open device with inputs in place, and closes it after the loop, so the caller must
// not use the device afterwards. Inputs are not uploaded again between requests.
void time_message(benchmark::State &state, const std::vector<uint8_t> &msg, const char *figure,
                  int images) {
    {
        qk_bench::QuietStdout quiet;
        qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());  // warm-up
        for (auto _ : state)
            benchmark::DoNotOptimize(
                qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
    }
    state.counters[figure] =
        benchmark::Counter((double)images * (double)state.iterations(), benchmark::Counter::kIsRate);
    qk_host_close(0);
}

void BM_yolov5_detect_out(benchmark::State &state) {
    // The name must match the one put into the message below.
    tpu_register_kernel_func("bench_yolov5_detect_out", decode_kernel);
    qk_host_open(0, kMemSize);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> logit(-4, 4), low(-12, -8);
    yolov5_detect_out_param_t p = {};
    uint64_t at = kGlobal;
    // 150 + 40 + 10 gives the 200 candidates per image, most of them on the finest map.
    const int per_map[3] = {150, 40, 10};
    for (int f = 0; f < 3; f++) {
        const size_t hw = (size_t)kSides[f] * kSides[f], group = (kClasses + 5) * hw;
        std::vector<float> m((size_t)kBatch * kBoxes * group);
        for (float &v : m) v = logit(rng);
        // Overwrites channel 4, the objectness, of every box group with low logits, so that only
        // the cells raised below stand out.
        for (int g = 0; g < kBatch * kBoxes; g++)
            for (size_t i = 0; i < hw; i++) m[g * group + 4 * hw + i] = low(rng);
        for (int n = 0; n < kBatch; n++)
            for (int k = 0; k < per_map[f]; k++) {
                // Group index is image times 3 plus a random anchor: image 2 with anchor 1 gives
                // group 7 of 12.
                const size_t g = (size_t)n * kBoxes + rng() % kBoxes, cell = rng() % hw;
                m[g * group + 4 * hw + cell] = 6;
                m[g * group + (5 + rng() % kClasses) * hw + cell] = 6;
            }
        qk_host_s2d(0, at, m.data(), m.size() * 4);
        p.input_addrs[f] = at;
        p.map_shapes[f][0] = p.map_shapes[f][1] = kSides[f];
        // The maps take 25, 7 and 2 MiB after rounding up, so the output starts 34 MiB above
        // kGlobal.
        at += (m.size() * 4 + 0xfffff) & ~0xfffffull;
    }
    p.output_addr = at;
    p.count_addr = at + (1 << 20);
    p.input_num = 3;
    p.batch_num = kBatch;
    p.num_classes = kClasses;
    p.num_boxes = kBoxes;
    p.keep_top_k = 300;
    p.nms_threshold = 0.45f;
    p.confidence_threshold = 0.5f;
    const float biases[18] = {10, 13, 16, 30,  33,  23,  30,  61,  62,
                              45, 59, 119, 116, 90, 156, 198, 373, 326};
    memcpy(p.biases, biases, sizeof(biases));
    // Finest map first, so the scales rise: 80 x 8, 40 x 16 and 20 x 32 all give 640.
    const float scale[3] = {8, 16, 32};
    memcpy(p.anchors_scale, scale, sizeof(scale));
    p.cross_class_nms = 1;
    time_message(state, message("bench_yolov5_detect_out", p), "YOLOv5 images per second",
                 kBatch);
}
BENCHMARK(BM_yolov5_detect_out)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_yolov5_without_decode(benchmark::State &state) {
    tpu_register_kernel_func("bench_yolov5_without_decode", plain_kernel);
    qk_host_open(0, kMemSize);
    // 25200 is 3 x (80 x 80 + 40 x 40 + 20 x 20), and 85 is 4 box values, objectness and 80
    // classes.
    constexpr int kN = 25200, kA = 85;
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> pos(0, 600), size(8, 80), u(0, 1);
    std::vector<float> boxes((size_t)kN * kA);
    for (int i = 0; i < kN; i++) {
        float *b = boxes.data() + (size_t)i * kA;
        b[0] = pos(rng), b[1] = pos(rng), b[2] = size(rng), b[3] = size(rng);
        // Background objectness stays under 0.2, so its product with a class score below 1 cannot
        // reach the 0.5 threshold.
        b[4] = u(rng) * 0.2f;
        for (int c = 0; c < kClasses; c++) b[5 + c] = u(rng);
    }
    // A raised box scores 0.9 x 0.95 = 0.855 for its chosen class. Rows are drawn with repetition,
    // so there may be slightly fewer than 200 distinct ones.
    for (int k = 0; k < 200; k++) {
        float *b = boxes.data() + (size_t)(rng() % kN) * kA;
        b[4] = 0.9f;
        b[5 + rng() % kClasses] = 0.95f;
    }
    yolov5_out_without_decode_param_t p = {};
    p.input_addr = kGlobal;
    // The boxes take 8,568,000 bytes, a little over 8 MiB, and so end well below the output at 16
    // MiB.
    p.output_addr = kGlobal + (16 << 20);
    p.count_addr = kGlobal + (17 << 20);
    p.box_shape[0] = 1;
    p.box_shape[1] = kN;
    p.box_shape[2] = kA;
    p.keep_top_k = 300;
    p.nms_threshold = 0.45f;
    p.confidence_threshold = 0.5f;
    p.cross_class_nms = 1;
    const std::vector<uint8_t> msg = message("bench_yolov5_without_decode", p);
    {
        qk_bench::QuietStdout quiet;
        for (auto _ : state) {
            // The layer compacts its input in place: every run gets it afresh.
            state.PauseTiming();
            // The upload falls between PauseTiming and ResumeTiming, so the figure covers the
            // request alone.
            qk_host_s2d(0, kGlobal, boxes.data(), boxes.size() * 4);
            state.ResumeTiming();
            benchmark::DoNotOptimize(
                qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
        }
    }
    // One image per iteration, so the iteration count is the image count.
    state.counters["YOLOv5 without-decode images per second"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    qk_host_close(0);
}
BENCHMARK(BM_yolov5_without_decode)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
