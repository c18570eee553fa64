// The NMS request (id 49) from the host's post to the poll's return, over
// random boxes of which about a third are suppressed. Figures: box pairs
// (n^2) per second in hard, soft (Gaussian) and vector mode, and the kept
// fraction; hard mode also against a plain single-thread greedy NMS of the
// same boxes ("hard NMS / plain loop").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "ratio_bench.h"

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
std::vector<float> put_boxes(int n, bool vector_form, float spread) {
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
    return rec;
}

// The reference: greedy hard NMS as a plain loop over the same records
// (x1, y1, x2, y2, score): order by descending score, then each box not yet
// suppressed is kept and suppresses every later box whose IoU with it
// (extents counting both edges) is above the threshold. Returns the kept
// count.
int plain_hard_nms(const std::vector<float> &rec, float threshold, std::vector<int> &order,
                   std::vector<char> &gone) {
    const int n = (int)(rec.size() / 5);
    order.resize((size_t)n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return rec[5 * a + 4] > rec[5 * b + 4]; });
    gone.assign((size_t)n, 0);
    int kept = 0;
    for (int i = 0; i < n; i++) {
        if (gone[i]) continue;
        kept++;
        const float *a = &rec[5 * (size_t)order[i]];
        const float area_a = (a[2] - a[0] + 1) * (a[3] - a[1] + 1);
        for (int j = i + 1; j < n; j++) {
            if (gone[j]) continue;
            const float *b = &rec[5 * (size_t)order[j]];
            const float w = std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1;
            const float h = std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1;
            const float inter = w > 0 && h > 0 ? w * h : 0.0f;
            const float area_b = (b[2] - b[0] + 1) * (b[3] - b[1] + 1);
            if (inter / (area_a + area_b - inter) > threshold) gone[j] = 1;
        }
    }
    return kept;
}

qk_api_nms_t hard_record(int n) {
    qk_api_nms_t r = {};
    r.input_addr = kIn;
    r.output_addr = kOut;
    r.buffer_addr = kBuf;
    r.nms_type = 0;
    r.box_num = (uint32_t)n;
    r.overlap_threshold = 0.3f;
    r.score_threshold = 0.05f;
    r.max_output = n;
    return r;
}

// Hard NMS of n boxes against the plain loop.
void run_hard_ratio(benchmark::State &state, int n, float spread) {
    qk_host_open(0, kMemSize);
    const std::vector<float> rec = put_boxes(n, false, spread);
    const qk_api_nms_t r = hard_record(n);
    std::vector<int> order;
    std::vector<char> gone;
    int plain_kept = 0;
    qk_bench::time_against(
        state, "hard NMS / plain loop",
        [&] { benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_NMS, &r, sizeof(r))); },
        [&] { plain_kept = plain_hard_nms(rec, r.overlap_threshold, order, gone); });
    int32_t kept = 0;
    qk_host_d2s(0, &kept, kOut, 4);
    state.counters["kept fraction"] = (double)kept / n;
    state.counters["plain kept fraction"] = (double)plain_kept / n;
    qk_host_close(0);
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

// "hard NMS / plain loop", n = 1400 and n = 1000.
void BM_hard_nms_1400_vs_plain(benchmark::State &state) { run_hard_ratio(state, 1400, 560); }
BENCHMARK(BM_hard_nms_1400_vs_plain)->UseManualTime()->Unit(benchmark::kMillisecond);
void BM_hard_nms_1000_vs_plain(benchmark::State &state) { run_hard_ratio(state, 1000, 470); }
BENCHMARK(BM_hard_nms_1000_vs_plain)->UseManualTime()->Unit(benchmark::kMillisecond);

// "soft NMS box pairs per second", n = 350, Gaussian.
void BM_soft_nms_350(benchmark::State &state) { run(state, 1, 0, 350, 180); }
BENCHMARK(BM_soft_nms_350)->UseRealTime()->Unit(benchmark::kMillisecond);

// "vector NMS box pairs per second", n = 10000.
void BM_vector_nms_10000(benchmark::State &state) { run(state, 0, 1, 10000, 1500); }
BENCHMARK(BM_vector_nms_10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
