// Pixel normalisation and LRN from post to poll: id 86 on FP32
// (8, 64, 56, 56) with weight and bias, in "pixel norm elements per second",
// and LRN of size 5 on the same shape through a named kernel that runs the
// dynamic entry, in "LRN elements per second".
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base_def.h"
#include "firmware_runtime.h"
#include "host_request_bench.h"
#include "nodechip_lrn.h"
#include "nodechip_pixel_norm.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

// Both benchmarks open node 0, write operands into fixed regions of global memory, build a record
// and hand it to run_request, which also closes the node; each function therefore has to open it
// again. The pixel norm record goes out under its own id, while the LRN record travels behind a
// kernel name and is unpacked by lrn_kernel.
constexpr uint64_t kMemSize = 128ull << 20;
constexpr uint64_t G = GLOBAL_MEM_START_ADDR;
constexpr uint64_t kShape = G, kW = G + 0x1000, kB = G + 0x2000, kIn = G + (1ull << 20),
                   kOut = G + (64ull << 20);
constexpr int kN = 8, kC = 64, kH = 56, kW2 = 56;
// 8 * 64 * 56 * 56 = 1605632 elements, about 6.1 MiB in FP32, so the input placed at 1 MiB ends
// well before the output at 64 MiB.
constexpr int64_t kElems = (int64_t)kN * kC * kH * kW2;
constexpr const char *kLrnKernel = "bench_lrn_entry";

void BM_pixel_norm_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    const int32_t shape[4] = {kN, kC, kH, kW2};
    qk_host_s2d(0, kShape, shape, sizeof(shape));
    qk_bench::fill(kIn, (size_t)kElems, QK_DTYPE_FP32);
    qk_bench::fill(kW, kC, QK_DTYPE_FP32);
    qk_bench::fill(kB, kC, QK_DTYPE_FP32);
    qk_api_pixel_norm_t r = {};
    r.input_global_addr = kIn;
    r.weight_global_addr = kW;
    r.bias_global_addr = kB;
    r.output_global_addr = kOut;
    r.shape_global_addr = kShape;
    r.dims = 4;
    r.eps = 1e-5f;
    r.affine = 3;
    r.dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_PIXEL_NORM, &r, sizeof(r), kElems,
                          "pixel norm elements per second");
}
BENCHMARK(BM_pixel_norm_request)->UseRealTime()->Unit(benchmark::kMillisecond);

// Copied as raw bytes into the message and out again, so it must stay trivially copyable.
struct lrn_args {
    tensor_spec_t in, out;
    dyn_lrn_global_param_t param;
};

void lrn_kernel(const void *record) {
    lrn_args a;
    memcpy(&a, record, sizeof(a));
    tpu_initialize();
    api_lrn_global(&a.in, &a.out, &a.param);
    tpu_poll();
}

void BM_lrn_kernel(benchmark::State &state) {
    tpu_register_kernel_func(kLrnKernel, lrn_kernel);
    qk_host_open(0, kMemSize);
    qk_bench::fill(kIn, (size_t)kElems, QK_DTYPE_FP32);
    lrn_args a = {};
    a.in.addr = kIn;
    a.in.dtype = QK_DTYPE_FP32;
    a.in.dims = 4;
    const int32_t shape[4] = {kN, kC, kH, kW2};
    memcpy(a.in.shape, shape, sizeof(shape));
    // The output takes type, rank and shape from the input; only the address differs.
    a.out = a.in;
    a.out.addr = kOut;
    a.param = {5, 1e-4f, 0.75f, 1.0f, 0};
    // The zeroed buffer supplies the terminator that the strlen-sized copy leaves out. The name
    // must stay shorter than QK_API_ZELK_ARGS_OFFSET, or the arguments would overwrite its end.
    std::vector<uint8_t> msg(QK_API_ZELK_ARGS_OFFSET + sizeof(a), 0);
    memcpy(msg.data(), kLrnKernel, strlen(kLrnKernel));
    memcpy(msg.data() + QK_API_ZELK_ARGS_OFFSET, &a, sizeof(a));
    qk_bench::run_request(state, QK_API_ZELK, msg.data(), (uint32_t)msg.size(), kElems,
                          "LRN elements per second");
}
BENCHMARK(BM_lrn_kernel)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
