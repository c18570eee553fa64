// The pad layer inside a registered kernel, from the host's post to the
// poll's return.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common_def.h"
#include "firmware_runtime.h"
#include "nodechip_pad.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

// Compares replicate padding done by the device layer with the same padding done by a host loop.
// The first benchmark posts a message holding a kernel name and two addresses; pad_kernel turns
// these into tensor specs and runs the layer. The second computes the same border directly in host
// vectors. Both start from the same input pattern and count output bytes, so their rates can be
// read side by side.
constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 128ull << 20;
constexpr int kC = 128, kH = 256, kW = 256, kP = 2;
constexpr int kOH = kH + 2 * kP, kOW = kW + 2 * kP;
constexpr uint64_t kInBytes = 4ull * kC * kH * kW;
// 4 x 128 x 260 x 260 = 34611200 bytes; with the 32 MiB input before it, about 65 MiB of the 128
// MiB are used.
constexpr uint64_t kOutBytes = 4ull * kC * kOH * kOW;
constexpr const char *kName = "pad_layer_bench";

// Only the addresses travel in the message; shape and padding are compiled into the kernel.
struct pad_args {
    uint64_t in, out;
};

void pad_kernel(const void *record) {
    pad_args a;
    memcpy(&a, record, sizeof(a));
    tensor_spec_t in = {}, out = {};
    in.addr = a.in;
    in.dtype = QK_DTYPE_FP32;
    in.dims = 4;
    const int32_t shape[4] = {1, kC, kH, kW};
    memcpy(in.shape, shape, sizeof(shape));
    out.addr = a.out;
    pad_param_t p = {};
    // First index is the dimension (2 for h, 3 for w), second the side, so both axes grow by 4.
    p.pad[2][0] = p.pad[2][1] = p.pad[3][0] = p.pad[3][1] = kP;
    p.type = PAD_REPLICATE;
    tpu_initialize();
    api_pad_global(&in, &out, &p);
    tpu_poll();
}

// "pad output bytes per second": FP32 (1, 128, 256, 256) replicate-padded by
// 2 on h and w.
void BM_pad_layer_replicate_128x256x256(benchmark::State &state) {
    tpu_register_kernel_func(kName, pad_kernel);
    qk_host_open(0, kMemSize);
    std::vector<float> in((size_t)kC * kH * kW);
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)(i % 1000);
    qk_host_s2d(0, kGlobal, in.data(), kInBytes);
    const pad_args args = {kGlobal, kGlobal + kInBytes};
    std::vector<uint8_t> p(QK_API_ZELK_ARGS_OFFSET + sizeof(args), 0);
    // The terminator is not copied; the zero-filled vector supplies it as long as the name is
    // shorter than the argument offset.
    memcpy(p.data(), kName, strlen(kName));
    memcpy(p.data() + QK_API_ZELK_ARGS_OFFSET, &args, sizeof(args));
    qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size());  // warm-up
    for (auto _ : state)
        benchmark::DoNotOptimize(qk_host_request(0, QK_API_ZELK, p.data(), (uint32_t)p.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kOutBytes);
    state.SetLabel("pad output bytes per second");
    qk_host_close(0);
}
BENCHMARK(BM_pad_layer_replicate_128x256x256)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same padding as a plain loop in host memory.
void BM_pad_plain_loop_128x256x256(benchmark::State &state) {
    std::vector<float> in((size_t)kC * kH * kW), out((size_t)kC * kOH * kOW);
    for (size_t i = 0; i < in.size(); i++) in[i] = (float)(i % 1000);
    for (auto _ : state) {
        for (int c = 0; c < kC; c++)
            for (int y = 0; y < kOH; y++) {
                // Rows in the border repeat the nearest input row: y = 0 gives -2, clamped to 0,
                // and y = 259 gives 257, clamped to 255.
                const int sy = std::clamp(y - kP, 0, kH - 1);
                const float *src = &in[((size_t)c * kH + sy) * kW];
                float *dst = &out[((size_t)c * kOH + y) * kOW];
                for (int x = 0; x < kP; x++) dst[x] = src[0];
                // The middle 256 floats are copied whole; the two on either side repeat the row's
                // first and last value, which fills all 260.
                memcpy(dst + kP, src, 4 * kW);
                for (int x = 0; x < kP; x++) dst[kP + kW + x] = src[kW - 1];
            }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kOutBytes);
    state.SetLabel("pad output bytes per second");
}
BENCHMARK(BM_pad_plain_loop_128x256x256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
