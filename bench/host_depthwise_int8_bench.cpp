// The int8 depthwise convolutions from the host's post to the poll's return.
// Reports multiply-accumulates per second (GMAC/s):
//  - id 19 through the host runtime: INT8 (1, 256, 56, 56), 3 x 3, stride 1,
//    pads 1, INT32 bias, right shift 4, INT8 output;
//  - the asymmetric layer inside a registered kernel, same shape, per-channel
//    zero points and pad values, per-channel requantisation (mode 2).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base_def.h"
#include "common_def.h"
#include "firmware_runtime.h"
#include "nodechip_depthwise_fix8b.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr int C = 256, H = 56, W = 56;
// The 9 is the 3 x 3 taps. Pads of 1 at stride 1 keep the output at 56 x 56, since (56 + 2 - 3) /
// 1 + 1 = 56, so one request counts 256 x 56 x 56 x 9 = 7,225,344 multiply-accumulates.
constexpr double kMacs = (double)C * H * W * 9;

// Global addresses of the operands. asym_kernel receives this struct as raw bytes, so it has to
// stay trivially copyable.
struct places {
    uint64_t x, w, b, kzp, pad, y;
};

// Opens the node and fills the operands both benchmarks use; the caller closes it with
// qk_host_close. The regions must not overlap: the 1 MiB written at w ends exactly where b starts,
// and the 802,816 input bytes fit in the 1 MiB written at x.
places open_node() {
    qk_host_open(0, kMemSize);
    const places p = {kGlobal, kGlobal + (8ull << 20), kGlobal + (9ull << 20),
                      kGlobal + (10ull << 20), kGlobal + (11ull << 20), kGlobal + (16ull << 20)};
    std::vector<uint8_t> b(1u << 20);
    // Signed bytes from -6 to 6: i = 1 gives 7 - 6 = 1, and i = 2 gives 14 % 13 - 6 = -5.
    for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)((int)(i * 7 % 13) - 6);
    qk_host_s2d(0, p.x, b.data(), b.size());
    qk_host_s2d(0, p.w, b.data(), b.size());
    // Small bias words, zero points and pad values; requantisation records
    // of multiplier 1 and shift -8.
    std::vector<int32_t> words(4096, 3);
    // Strides of 16 over 4096 words make 256 groups, as many as C; word 1 of a group holds -8 and
    // the other fifteen hold 3.
    for (size_t i = 0; i < words.size(); i += 16) words[i + 1] = -8;
    qk_host_s2d(0, p.b, words.data(), words.size() * 4);
    qk_host_s2d(0, p.kzp, b.data(), 4096);
    // The size is in bytes, so this copies the first 1024 words.
    qk_host_s2d(0, p.pad, words.data(), 4096);
    return p;
}

void BM_depthwise_fix8b_request(benchmark::State &state) {
    const places p = open_node();
    // Zeroed first, so fields not assigned below reach the request as 0.
    qk_api_depthwise_fix8b_normal_t rec = {};
    rec.input_global_addr = p.x;
    rec.weight_global_addr = p.w;
    rec.bias_global_addr = p.b;
    rec.output_global_addr = p.y;
    rec.input_n = 1;
    rec.input_c = C;
    rec.input_h = H;
    rec.input_w = W;
    rec.kh = rec.kw = 3;
    rec.stride_h = rec.stride_w = 1;
    rec.pad_top = rec.pad_bottom = rec.pad_left = rec.pad_right = 1;
    rec.dilation_h = rec.dilation_w = 1;
    rec.has_bias = 1;
    rec.rshift = 4;
    rec.input_sign = rec.weight_sign = rec.bias_sign = 1;
    rec.output_dtype = QK_DTYPE_INT8;
    rec.round_mode = QK_RM_HALF_UP;
    qk_host_request(0, QK_API_ID_DEPTHWISE_FIX8B_NORMAL, &rec, sizeof(rec));  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qk_host_request(0, QK_API_ID_DEPTHWISE_FIX8B_NORMAL, &rec, sizeof(rec)));
    // The counter takes the work of one iteration; the library multiplies it by the iteration
    // count and divides by the elapsed time.
    state.counters["GMAC/s"] =
        benchmark::Counter(kMacs / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    // The library may call this function several times while it settles the iteration count, so
    // each call pairs its own open and close.
    qk_host_close(0);
}

// Runs when the request names it. The arguments are copied out with memcpy because raw carries no
// alignment promise, and the poll comes last so that the layer's work falls within the timed
// request.
void asym_kernel(const void *raw) {
    places p;
    memcpy(&p, raw, sizeof(p));
    const dim4 shape = {1, C, H, W};
    const dim2 kernel = {3, 3}, stride = {1, 1}, dilation = {1, 1};
    const padding_t pad = {1, 1, 1, 1};
    tpu_initialize();
    nodechip_depthwise_quant_asym_parallel(p.x, p.w, p.b, p.kzp, p.pad, p.y, &shape, &kernel,
                                           &stride, &dilation, &pad, 1, 0, 0, 0, 0, DT_INT8,
                                           DT_INT8, DT_INT32, DT_INT8, RM_HALF_AWAY_FROM_ZERO, 2,
                                           0);
    tpu_poll();
}

void BM_depthwise_asym_requant(benchmark::State &state) {
    const places p = open_node();
    // Registered before the first request, which looks the kernel up by this name.
    tpu_register_kernel_func("bench_depthwise_asym", asym_kernel);
    std::vector<uint8_t> msg(QK_API_ZELK_ARGS_OFFSET + sizeof(p), 0);
    // 20 characters and the terminating null. The text must match the registered name and end
    // before QK_API_ZELK_ARGS_OFFSET, where the arguments are written next.
    memcpy(msg.data(), "bench_depthwise_asym", 21);
    memcpy(msg.data() + QK_API_ZELK_ARGS_OFFSET, &p, sizeof(p));
    qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
    state.counters["GMAC/s"] =
        benchmark::Counter(kMacs / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    qk_host_close(0);
}

}  // namespace

// Wall time also sets the denominator of the GMAC/s rate, so work done outside the calling thread
// is counted.
BENCHMARK(BM_depthwise_fix8b_request)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_depthwise_asym_requant)->Unit(benchmark::kMillisecond)->UseRealTime();
