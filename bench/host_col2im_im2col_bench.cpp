// Column to image through the host runtime (id 82) and image to column in a
// kernel registered by name, on FP32 images of 64 channels with a 3 x 3
// kernel at stride 1: image elements written per second for col2im, column
// elements written per second for im2col.
//
// A 56 x 56 image does not fit col2im's plan (two column tiles of one lane
// each, two images, the gather buffer and the tables exceed the lane), so the
// layer refuses it; col2im is timed on 52 x 52, the largest square that fits.
// Nor does a 56 x 56 image fit im2col's table build (8 bytes per entry of
// lane 0 behind the buffers); im2col is timed on 48 x 48, the largest square
// whose table can be built.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base_def.h"
#include "cv_bench_util.h"
#include "host_request_bench.h"
#include "nodechip_col2im.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kIn = G, kOut = G + (16ull << 20);

void col2im_request(benchmark::State &state) {
    const int hw = (int)state.range(0), c = (int)state.range(1), o = hw - 2;
    qk_host_open(0, 32ull << 20);
    qk_bench::fill(kIn, (size_t)c * 9 * o * o, QK_DTYPE_FP32);
    qk_api_col2im_t r = {};
    r.col_global_addr = kIn;
    r.img_global_addr = kOut;
    r.img_shape[0] = 1, r.img_shape[1] = c, r.img_shape[2] = hw, r.img_shape[3] = hw;
    r.kernel[0] = r.kernel[1] = 3;
    r.stride[0] = r.stride[1] = 1;
    r.dilation[0] = r.dilation[1] = 1;
    r.dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_COL2IM, &r, sizeof(r), (int64_t)c * hw * hw,
                          "image elements");
}
BENCHMARK(col2im_request)->Args({52, 64})->Unit(benchmark::kMillisecond)->UseRealTime();

struct im2col_args {
    uint64_t in, out;
    int32_t c, hw;
};

void im2col_kernel(const void *p) {
    im2col_args a;
    memcpy(&a, p, sizeof(a));
    tpu_initialize();
    const dim4 shape = {1, a.c, a.hw, a.hw};
    const dim2 k = {3, 3}, s = {1, 1}, d = {1, 1};
    const padding_t pad = {0, 0, 0, 0};
    nodechip_im2col(a.in, a.out, &shape, &k, &s, &d, &pad, DT_FP32);
    tpu_poll();
}

void im2col_named_kernel(benchmark::State &state) {
    const int hw = (int)state.range(0), c = 64, o = hw - 2;
    tpu_register_kernel_func("im2col_bench", im2col_kernel);
    qk_host_open(0, 32ull << 20);
    qk_bench::fill(kIn, (size_t)c * hw * hw, QK_DTYPE_FP32);
    const im2col_args a = {kIn, kOut, c, hw};
    const std::vector<uint8_t> msg = qk_bench::zelk_payload("im2col_bench", a);
    {
        qk_bench::QuietStdout quiet;
        qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size());
        for (auto _ : state)
            benchmark::DoNotOptimize(
                qk_host_request(0, QK_API_ZELK, msg.data(), (uint32_t)msg.size()));
    }
    state.SetItemsProcessed((int64_t)state.iterations() * c * 9 * o * o);
    state.SetLabel("column elements");
    qk_host_close(0);
}
BENCHMARK(im2col_named_kernel)->Arg(48)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
