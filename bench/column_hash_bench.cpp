// The column-hash request (id 55) from the host's post to the poll's return,
// for every mode, with len = two full batches (2 x 64 x maxW columns).
// Figures: "column hashes per second", and the tensor-engine commands of one
// batch of the mode's variant (counted with the model switched off, the
// overflow guard off, so the issued id is the count).
// BM_column_hash_batch: one batch of 64 x W columns per request, W of 1, 16
// and maxW, for the modes with immediate, local, streamed and copied
// constants, beside a plain single-thread loop of the same permutation over the
// same columns (the test tree's reference arithmetic, four 64-bit words per
// element); "model / plain" is the ratio of their times, "model ns per
// command" the request's time over the tensor-engine commands of its batch.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "../tests/firmware_core/global_layer/fr_ref.h"

#include "base_def.h"
#include "cmodel_memory.h"
#include "nodechip_column_hash.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr uint64_t kPitch = 1ull << 20;  // one input array
constexpr uint64_t kOut = G + 12 * kPitch, kBuf = G + 14 * kPitch;
constexpr uint32_t kMaxW[7] = {160, 192, 128, 96, 128, 128, 128};
using kernel_fn = void (*)(const void *);
constexpr kernel_fn kKernels[7] = {tpu_column_hash,    tpu_column_hash_v2, tpu_column_hash_v3,
                                   tpu_column_hash_v4, tpu_column_hash_v5, tpu_column_hash_v6,
                                   tpu_column_hash_v7};

column_hash_param_t param(uint32_t len, uint32_t init) {
    column_hash_param_t p;
    memset(&p, 0, sizeof(p));
    for (int k = 0; k < 11; k++) p.input[k] = G + k * kPitch;
    p.output = kOut;
    p.buffer = kBuf;
    p.len = len;
    p.init = init;
    return p;
}

// Tensor-engine commands of one batch of 64 columns (the count does not
// depend on the batch width), issued with the model off.
double commands_per_batch(int mode) {
    cmodel_init(0, kMemSize);
    set_cur_nodechip_idx(0);
    forbid_atomic_cmodel();
    tpu_initialize();
    tpu_disable_check_id_node();
    const column_hash_param_t p0 = param(0, 1);
    kKernels[mode](&p0);  // constant placement only
    cmd_id_node before;
    tpu_get_id_node(&before);
    const column_hash_param_t p = param(64, 0);
    kKernels[mode](&p);
    cmd_id_node after;
    tpu_get_id_node(&after);
    // Requests continue from the ids left behind: start them afresh.
    tpu_initialize();
    tpu_enable_check_id_node();
    use_atomic_cmodel();
    cmodel_deinit(0);
    return (double)(after.bd_cmd_id - before.bd_cmd_id);
}

void BM_column_hash(benchmark::State &state) {
    const int mode = (int)state.range(0);
    const double commands = commands_per_batch(mode);
    const uint32_t len = 2 * 64 * kMaxW[mode];
    qk_host_open(0, kMemSize);
    // Columns of small values, all below r.
    std::vector<uint8_t> col((size_t)len * 32, 0);
    for (int k = 0; k < 11; k++) {
        for (uint32_t i = 0; i < len; i++) {
            const uint32_t v = i * 11 + k;
            memcpy(&col[(size_t)i * 32], &v, 4);
        }
        qk_host_s2d(0, G + k * kPitch, col.data(), col.size());
    }
    qk_api_column_hash_t r;
    memset(&r, 0, sizeof(r));
    r.param = param(0, 1);
    r.mode = (uint32_t)mode;
    qk_host_request(0, QK_API_ID_COLUMN_HASH, &r, sizeof(r));  // constants placed
    r.param = param(len, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_COLUMN_HASH, &r, sizeof(r)));
    state.counters["column hashes per second"] =
        benchmark::Counter((double)len * (double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["tensor-engine commands per batch"] = commands;
    qk_host_close(0);
}
BENCHMARK(BM_column_hash)
    ->DenseRange(0, 6)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Median of the model's request over reps, and of the plain loop over the
// same columns.
void BM_column_hash_batch(benchmark::State &state) {
    const int mode = (int)state.range(0);
    const uint32_t W = state.range(1) == 0 ? kMaxW[mode] : (uint32_t)state.range(1);
    const uint32_t len = 64 * W;
    const double commands = commands_per_batch(mode);
    qk_host_open(0, kMemSize);
    std::vector<std::array<fr_ref::u256, 11>> cols(len);
    std::vector<uint8_t> col((size_t)len * 32, 0);
    for (int k = 0; k < 11; k++) {
        for (uint32_t i = 0; i < len; i++) {
            const uint32_t v = i * 11 + k;
            memcpy(&col[(size_t)i * 32], &v, 4);
            cols[i][k] = fr_ref::of(v);
        }
        qk_host_s2d(0, G + k * kPitch, col.data(), col.size());
    }
    qk_api_column_hash_t r;
    memset(&r, 0, sizeof(r));
    r.param = param(0, 1);
    r.mode = (uint32_t)mode;
    qk_host_request(0, QK_API_ID_COLUMN_HASH, &r, sizeof(r));  // constants placed
    r.param = param(len, 0);
    const std::vector<fr_ref::u256> K = fr_ref::grain_constants();
    const fr_ref::mat M = fr_ref::cauchy();
    std::vector<fr_ref::u256> ref(len);
    using clock = std::chrono::steady_clock;
    std::vector<double> model_s, plain_s;
    for (auto _ : state) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ID_COLUMN_HASH, &r, sizeof(r)));
        const auto t1 = clock::now();
        for (uint32_t i = 0; i < len; i++) ref[i] = fr_ref::plain_digest(K, M, cols[i]);
        benchmark::DoNotOptimize(ref.data());
        const auto t2 = clock::now();
        model_s.push_back(std::chrono::duration<double>(t1 - t0).count());
        plain_s.push_back(std::chrono::duration<double>(t2 - t1).count());
        state.SetIterationTime(model_s.back());
    }
    // The digests agree with the plain loop's (ordinary form, as stored).
    std::vector<uint8_t> got((size_t)len * 32);
    qk_host_d2s(0, got.data(), kOut, got.size());
    for (uint32_t i = 0; i < len; i++)
        if (memcmp(&got[(size_t)i * 32], ref[i].w, 32) != 0) {
            state.SkipWithError("digest differs from the plain loop");
            break;
        }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double ms = median(model_s), ps = median(plain_s);
    state.counters["W"] = W;
    state.counters["model s"] = ms;
    state.counters["plain s"] = ps;
    state.counters["model / plain"] = ms / ps;
    state.counters["tensor-engine commands"] = commands;
    state.counters["model ns per command"] = ms * 1e9 / commands;
    qk_host_close(0);
}
BENCHMARK(BM_column_hash_batch)
    ->ArgsProduct({{0, 2, 4, 6}, {1, 16, 0}})  // one mode per place of the constants
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
