// The SSD detection output request (id 50) from the host's post to the
// poll's return: 8732 priors, 21 classes (background 0), top_k 400,
// keep_top_k 200, confidence threshold 0.01, shared locations, centre-size
// coding, 4 images. Figure: "SSD images per second".
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "host_request_bench.h"
#include "nodechip_ssd_detect_out.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

// Measures detection output over a batch of synthetic predictions. Seeded random priors, location
// offsets and class scores are built in host memory, copied to three separate regions, and
// described by one record. After a warm-up the same record is posted in each timed iteration, and
// the result is reported as a rate counter.
constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 256ull << 20;
constexpr int kImages = 4, kPriors = 8732, kClasses = 21;

void BM_ssd_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    std::mt19937 rng(50);
    std::uniform_real_distribution<float> u(0, 1), off(-1, 1);
    std::vector<float> prior((size_t)8 * kPriors), loc((size_t)4 * kImages * kPriors),
        conf((size_t)kImages * kPriors * kClasses);
    for (int i = 0; i < kPriors; i++) {
        const float x = 0.9f * u(rng), y = 0.9f * u(rng);
        const float w = 0.02f + 0.1f * u(rng), h = 0.02f + 0.1f * u(rng);
        // The prior array holds all boxes first and all variances after them, so the variances of
        // prior 0 start at index 4 * 8732 = 34,928. Boxes are stored as two corners.
        float *b = &prior[(size_t)4 * i], *v = &prior[(size_t)4 * (kPriors + i)];
        b[0] = x, b[1] = y, b[2] = x + w, b[3] = y + h;
        v[0] = v[1] = 0.1f, v[2] = v[3] = 0.2f;
    }
    for (float &v : loc) v = off(rng);
    // Softmax-like scores: the background takes most, about 6% of the
    // other scores pass the threshold.
    for (size_t i = 0; i < conf.size(); i++)
        conf[i] = i % kClasses == 0 ? 0.9f
                                    : (u(rng) < 0.06f ? 0.01f + 0.5f * u(rng) : 0.005f * u(rng));
    // Each input gets 16 MiB; the largest, the scores, needs 2,933,952 bytes.
    const uint64_t loc_at = kGlobal, conf_at = loc_at + (16ull << 20),
                   prior_at = conf_at + (16ull << 20), out_at = prior_at + (16ull << 20);
    qk_host_s2d(0, loc_at, loc.data(), loc.size() * 4);
    qk_host_s2d(0, conf_at, conf.data(), conf.size() * 4);
    qk_host_s2d(0, prior_at, prior.data(), prior.size() * 4);
    qk_api_ssd_detect_out_t r = {};
    r.loc_addr = loc_at;
    r.conf_addr = conf_at;
    r.prior_addr = prior_at;
    r.output_addr = out_at;
    r.batch_num = kImages;
    r.num_priors = kPriors;
    r.num_classes = kClasses;
    // One location set serves all classes, which is why loc has four values per image and prior
    // and no class factor.
    r.num_loc_classes = 1;
    r.share_location = 1;
    r.background_label_id = 0;
    // About 6% of 8732 priors, or 524, pass the threshold for each image and foreground class, so
    // there are typically more candidates than this limit.
    r.top_k = 400;
    r.code_type = 2;
    r.keep_top_k = 200;
    r.nms_threshold = 0.45f;
    r.confidence_threshold = 0.01f;
    r.eta = 1.0f;
    {
        // The block limits quiet to the warm-up and the timed loop; it is destroyed before the
        // counter is set.
        qk_bench::QuietStdout quiet;
        qk_host_request(0, QK_API_ID_SSD_DETECT_OUT, &r, sizeof(r));  // warm-up
        for (auto _ : state)
            benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_SSD_DETECT_OUT, &r, sizeof(r)));
    }
    // A rate counter is divided by the elapsed time, so it needs the total images of all
    // iterations.
    state.counters["SSD images per second"] = benchmark::Counter(
        (double)kImages * (double)state.iterations(), benchmark::Counter::kIsRate);
    qk_host_close(0);
}
BENCHMARK(BM_ssd_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
