// The region proposal request (id 75) from the host's post to the poll's
// return: 9 default anchors on a 38 x 50 map, random scores and small
// deltas, 6000 candidates per image before suppression and 300 after.
// Figure: "proposal images per second".
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "host_request_bench.h"
#include "nodechip_proposal_layer.h"
#include "qk_api_id.h"
#include "qk_host.h"

namespace {

// The inputs are drawn from fixed seeds and written to node 0, then one record describes the
// batch, the anchors and the suppression limits. Everything sized by the batch scales with the
// benchmark argument n, and run_request times the request and closes the node.
constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr uint64_t kScores = kGlobal;
constexpr uint64_t kDeltas = kGlobal + (8ull << 20);
constexpr uint64_t kInfo = kGlobal + (24ull << 20);
constexpr uint64_t kOut = kGlobal + (25ull << 20);
constexpr uint64_t kScoreOut = kGlobal + (26ull << 20);
// kA sizes the score and delta buffers and must equal scales_num * ratios_num, here 3 * 3.
constexpr int kA = 9, kH = 38, kW = 50;

// A fixed seed gives the same values on every call, so repeated runs time the same data.
void put_random(uint64_t addr, size_t count, float lo, float hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(count);
    for (float &x : v) x = d(rng);
    qk_host_s2d(0, addr, v.data(), v.size() * 4);
}

void BM_proposal_request(benchmark::State &state) {
    const int n = (int)state.range(0);
    qk_host_open(0, kMemSize);
    const size_t hw = (size_t)kH * kW;
    put_random(kScores, (size_t)n * 2 * kA * hw, 0.0f, 1.0f, 1);
    put_random(kDeltas, (size_t)n * 4 * kA * hw, -0.2f, 0.2f, 2);
    // With a stride of 16, 600 / 16 = 37.5 rounds up to the 38 rows, and 800 / 16 is the 50
    // columns.
    const float info[3] = {600.0f, 800.0f, 1.0f};
    qk_host_s2d(0, kInfo, info, sizeof(info));
    qk_api_proposal_t r = {};
    r.input_addrs[0] = kScores;
    r.input_addrs[1] = kDeltas;
    r.input_addrs[2] = kInfo;
    r.feat_stride = 16;
    r.min_size = 16;
    // One image has 9 * 38 * 50 = 17100 anchors, so this limit can take effect.
    r.pre_nms_topN = 6000;
    r.post_nms_topN = 300;
    r.nms_thresh = 0.7f;
    r.base_size = 16;
    r.scales_num = r.ratios_num = 3;
    const float scales[3] = {8, 16, 32}, ratios[3] = {0.5f, 1.0f, 2.0f};
    for (int i = 0; i < 3; i++) r.anchor_scales[i] = scales[i], r.anchor_ratios[i] = ratios[i];
    r.batch_num = n;
    r.map_height = kH;
    r.map_width = kW;
    r.output_score = 1;
    r.output_addr = kOut;
    r.score_output_addr = kScoreOut;
    qk_bench::run_request(state, QK_API_ID_PROPOSAL_LAYER, &r, sizeof(r), n, "id 75, A 9, 38 x 50");
    // A rate counter is divided by elapsed time: 100 iterations with n = 2 in one second report
    // 200.
    state.counters["proposal images per second"] =
        benchmark::Counter((double)n * (double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_proposal_request)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
