// The NMS request (id 49) from the host's post to the poll's return, over
// random boxes of which about a third are suppressed. Figures: box pairs
// (n^2) per second in hard, soft (Gaussian) and vector mode, and the kept
// fraction.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "nodechip_nms.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr uint64_t kIn = kGlobal;
constexpr uint64_t kScores = kGlobal + (1 << 20);
constexpr uint64_t kOut = kGlobal + (2 << 20);
constexpr uint64_t kBuf = kGlobal + (4 << 20);

// n boxes of side 10 .. 30 spread over a square whose side grows with sqrt(n)
// so that about a third overlap a better box by more than the threshold.
void put_boxes(int n, bool vector_form, float spread) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> pos(0.0f, spread), side(10.0f, 30.0f), sc(0.0f, 1.0f);
    std::vector<float> rec, xy, scores;
    for (int i = 0; i < n; i++) {
        const float x = pos(rng), y = pos(rng), w = side(rng), h = side(rng), s = sc(rng);
        rec.insert(rec.end(), {x, y, x + w, y + h, s});
        xy.insert(xy.end(), {x, y, x + w, y + h});
        scores.push_back(s);
    }
    if (vector_form) {
        qk_host_s2d(0, kIn, xy.data(), xy.size() * 4);
        qk_host_s2d(0, kScores, scores.data(), scores.size() * 4);
    } else {
        qk_host_s2d(0, kIn, rec.data(), rec.size() * 4);
    }
}

void run(benchmark::State &state, uint32_t type, uint32_t v2, int n, float spread) {
    qk_host_open(0, kMemSize);
    put_boxes(n, v2 != 0, spread);
    qk_api_nms_t r = {};
    r.input_addr = kIn;
    r.output_addr = kOut;
    r.buffer_addr = v2 ? kScores : kBuf;
    r.nms_type = type;
    r.box_num = (uint32_t)n;
    r.overlap_threshold = 0.3f;
    r.score_threshold = 0.05f;
    r.sigma = 0.5f;
    r.soft_method = 1;
    r.v2_flag = v2;
    r.max_output = n;
    qk_host_request(0, QK_API_ID_NMS, &r, sizeof(r));  // warm up
    for (auto _ : state) benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_NMS, &r, sizeof(r)));
    int32_t kept = 0;
    if (v2) kept = (int32_t)qk_host_result_count(0);
    else qk_host_d2s(0, &kept, kOut, 4);
    state.counters["box pairs per second"] = benchmark::Counter(
        (double)n * n * (double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["kept fraction"] = (double)kept / n;
    qk_host_close(0);
}

// "hard NMS box pairs per second", n = 1400.
void BM_hard_nms_1400(benchmark::State &state) { run(state, 0, 0, 1400, 560); }
BENCHMARK(BM_hard_nms_1400)->UseRealTime()->Unit(benchmark::kMillisecond);

// "soft NMS box pairs per second", n = 350, Gaussian.
void BM_soft_nms_350(benchmark::State &state) { run(state, 1, 0, 350, 180); }
BENCHMARK(BM_soft_nms_350)->UseRealTime()->Unit(benchmark::kMillisecond);

// "vector NMS box pairs per second", n = 10000.
void BM_vector_nms_10000(benchmark::State &state) { run(state, 0, 1, 10000, 1500); }
BENCHMARK(BM_vector_nms_10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
