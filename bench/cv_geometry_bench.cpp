// Image geometry kernels from the host's named-kernel post to the poll's
// return, on one core's worth of firmware: "bytes per second" of
// cv_transpose on one 4096 x 4096 f32 plane, and "output megapixels per
// second" of the float planar resize of three planes (through a kernel
// registered by name that starts, resizes and polls): 1920 x 1080 to
// 1280 x 720 on the general path, 960 x 540 to 1920 x 1080 on the two-fold
// path. The general path once more with the model off gives the firmware's
// own share (checks and encoding of every command); its commands replayed on
// the calling thread give the model's own share.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../tests/host/cv_resize_kernel.h"
#include "base_def.h"
#include "cmd_fields.h"
#include "cmodel_cmd_mapping.h"
#include "cmodel_common.h"
#include "cmodel_dispatch.h"
#include "cmodel_memory.h"
#include "cv_bench_util.h"
#include "firmware_runtime.h"
#include "qk_api_id.h"
#include "qk_device_cv_geometry.h"
#include "qk_host.h"
#include "recording_bench.h"
#include "store_cmd.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 192ull << 20;

using qk_bench::zelk_payload;

void BM_cv_transpose_4096_f32(benchmark::State &state) {
    constexpr int N = 4096;
    constexpr uint64_t kBytes = (uint64_t)N * N * 4;
    qk_host_open(0, kMemSize);
    qk_bench::put_floats(kGlobal, (size_t)N * N, 1);
    cv_transpose_param_t rec = {};
    rec.src_addr = kGlobal;
    rec.dst_addr = kGlobal + kBytes;
    rec.c = 1;
    rec.h = N;
    rec.w = N;
    rec.dtype = 0;
    const std::vector<uint8_t> msg = zelk_payload("cv_transpose", rec);
    qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
    state.counters["bytes per second"] =
        benchmark::Counter((double)state.iterations() * (double)kBytes, benchmark::Counter::kIsRate);
    qk_host_close(0);
}
BENCHMARK(BM_cv_transpose_4096_f32)->UseRealTime()->Unit(benchmark::kMillisecond);

using qk_test::resize_kernel;
using qk_test::resize_rec;

void BM_resize(benchmark::State &state, int sh, int sw, int dh, int dw) {
    tpu_register_kernel_func("bench_interp_resize", resize_kernel);
    qk_host_open(0, kMemSize);
    resize_rec rec = {kGlobal, kGlobal + (64ull << 20), 3, sh, sw, dh, dw};
    qk_bench::put_floats(rec.src, (size_t)3 * sh * sw, 2);
    const std::vector<uint8_t> msg = zelk_payload("bench_interp_resize", rec);
    qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
    state.counters["output megapixels per second"] = benchmark::Counter(
        (double)state.iterations() * dh * dw / 1e6, benchmark::Counter::kIsRate);
    qk_host_close(0);
}
BENCHMARK_CAPTURE(BM_resize, general_1080p_to_720p, 1080, 1920, 720, 1280)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_resize, twofold_540p_to_1080p, 540, 960, 1080, 1920)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The firmware's share of the general path alone: the same resize on a node
// opened in the calling thread with the model switched off, so that every
// command is checked and encoded but none is queued.
void BM_resize_encoding(benchmark::State &state, int sh, int sw, int dh, int dw) {
    cmodel_init(0, kMemSize);
    set_cur_nodechip_idx(0);
    tpu_initialize();
    forbid_atomic_cmodel();
    for (auto _ : state) {
        zelk_interp_resize(kGlobal, kGlobal + (64ull << 20), 3, sh, sw, dh, dw);
        tpu_initialize();
    }
    use_atomic_cmodel();
    state.counters["output megapixels per second"] = benchmark::Counter(
        (double)state.iterations() * dh * dw / 1e6, benchmark::Counter::kIsRate);
    cmodel_deinit(0);
}
BENCHMARK_CAPTURE(BM_resize_encoding, general_1080p_to_720p, 1080, 1920, 720, 1280)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The recorded commands of one engine, with the id each waits for and its
// own id read once, so that the timed replay runs the model alone.
struct command_list {
    std::vector<const uint32_t *> cmds;
    std::vector<uint32_t> dep, id;
    command_list(const std::vector<uint32_t> &words, int eng) {
        for (size_t at = 0; at < words.size(); at += get_cmd_bytesize(&words[at], eng) / 4) {
            cmds.push_back(&words[at]);
            dep.push_back(qk_bench::dependency_of(&words[at], eng));
            id.push_back(get_cur_atomic_id(&words[at], eng));
        }
    }
};

// The model's share of the general path: the resize's commands, recorded
// once, then executed on this thread in an order their dependency ids allow,
// without the engine threads and their hand-offs.
void BM_resize_model(benchmark::State &state, int sh, int sw, int dh, int dw) {
    cmodel_init(0, kMemSize);
    set_cur_nodechip_idx(0);
    tpu_initialize();
    std::vector<uint32_t> bd_words, gdma_words;
    {
        qk_bench::recording rec;
        zelk_interp_resize(kGlobal, kGlobal + (64ull << 20), 3, sh, sw, dh, dw);
        bd_words = rec.bd_words;
        gdma_words = rec.gdma_words;
    }
    const command_list bd(bd_words, ENGINE_BD), gdma(gdma_words, ENGINE_GDMA);
    qk_bench::put_floats(kGlobal, (size_t)3 * sh * sw, 2);
    size_t bd_count = 0;
    for (auto _ : state) {
        size_t b = 0, g = 0;
        uint32_t bd_done = 0, gdma_done = 0;
        while (b < bd.cmds.size() || g < gdma.cmds.size()) {
            if (b < bd.cmds.size() && bd.dep[b] <= gdma_done) {
                execute_command(0, bd.cmds[b], ENGINE_BD);
                bd_done = bd.id[b++];
            } else if (g < gdma.cmds.size() && gdma.dep[g] <= bd_done) {
                execute_command(0, gdma.cmds[g], ENGINE_GDMA);
                gdma_done = gdma.id[g++];
            } else {
                state.SkipWithError("the recorded commands wait for each other");
                break;
            }
        }
        bd_count = b;
    }
    state.counters["output megapixels per second"] = benchmark::Counter(
        (double)state.iterations() * dh * dw / 1e6, benchmark::Counter::kIsRate);
    state.counters["tensor-engine commands"] = (double)bd_count;
    cmodel_deinit(0);
}
BENCHMARK_CAPTURE(BM_resize_model, general_1080p_to_720p, 1080, 1920, 720, 1280)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
