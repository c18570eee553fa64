// Pooling requests from the host's post to the poll's return: id 3 with a
// 2 x 2 stride-2 average of (1, 256, 112, 112) FP32, id 9 with a 3 x 3
// stride-2 maximum of (1, 256, 112, 112) INT8, and a named kernel running
// the dynamic 3-D entry on a 2 x 2 x 2 maximum of (1, 64, 16, 56, 56) FP32.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common_def.h"
#include "firmware_runtime.h"
#include "host_request_bench.h"
#include "nodechip_pool3d.h"
#include "nodechip_pooling_fix8b_parallel.h"
#include "nodechip_pooling_parallel.h"
#include "qk_api_id.h"
#include "qk_host.h"
#include "tpu_kernel.h"

namespace {

constexpr uint64_t kGlobal = 0x100000000ull;
constexpr uint64_t kMemSize = 64ull << 20;
constexpr int kC = 256, kH = 112, kW = 112, kElems = kC * kH * kW;
// The output starts 32 MiB in, clear of the largest input here: 256 * 112 * 112 = 3,211,264 FP32
// elements take 12,845,056 bytes. A larger shape must still end below kOut, and its output below
// kMemSize.
constexpr uint64_t kIn = kGlobal, kOut = kGlobal + (32ull << 20);

// "pooling request elements per second": input elements.
void BM_pooling_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    qk_bench::fill(kIn, kElems, QK_DTYPE_FP32);
    qk_api_pooling_parallel_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    // Without padding, a 2 x 2 window at stride 2 gives (112 - 2) / 2 + 1 = 56 positions per axis,
    // which is kH / 2 and kW / 2.
    r.n = 1, r.c = kC, r.h = kH, r.w = kW, r.output_h = kH / 2, r.output_w = kW / 2;
    r.kh = r.kw = 2, r.stride_h = r.stride_w = 2, r.dilation_h = r.dilation_w = 1;
    r.is_avg_pooling = 1;
    r.dtype = QK_DTYPE_FP32;
    qk_bench::run_request(state, QK_API_ID_POOLING_PARALLEL, &r, sizeof(r), kElems,
                          "pooling request elements per second");
}
BENCHMARK(BM_pooling_request)->UseRealTime()->Unit(benchmark::kMillisecond);

// "int8 pooling elements per second": input elements.
void BM_int8_pooling_request(benchmark::State &state) {
    qk_host_open(0, kMemSize);
    std::vector<int8_t> in(kElems);
    // The remainder runs from 0 to 254, so the values span -127 to 127 and -128 does not occur; i
    // = 7 gives 259 % 255 - 127 = -123.
    for (int i = 0; i < kElems; i++) in[i] = (int8_t)(i * 37 % 255 - 127);
    qk_host_s2d(0, kIn, in.data(), in.size());
    qk_api_pooling_fix8b_parallel_t r = {};
    r.input_global_addr = kIn;
    r.output_global_addr = kOut;
    r.n = 1, r.c = kC, r.h = kH, r.w = kW;
    r.kh = r.kw = 3, r.stride_h = r.stride_w = 2;
    r.input_dtype = r.output_dtype = QK_DTYPE_INT8;
    qk_bench::run_request(state, QK_API_ID_POOLING_FIX8B, &r, sizeof(r), kElems,
                          "int8 pooling elements per second");
}
BENCHMARK(BM_int8_pooling_request)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr const char *k3dKernel = "bench_pool3d_max";
// The product is again 3,211,264 elements, the same count as the 2-D cases, so the same kIn and
// kOut regions suffice.
constexpr int kC3 = 64, kD3 = 16, kH3 = 56, kW3 = 56, kElems3 = kC3 * kD3 * kH3 * kW3;

// The argument is ignored: shapes and addresses come from the constants above, which BM_pool3d
// also uses to fill the input.
void pool3d_kernel(const void *) {
    tensor_spec_t in = {}, out = {};
    in.addr = kIn;
    in.dtype = QK_DTYPE_FP32;
    in.dims = 5;
    in.shape[0] = 1, in.shape[1] = kC3, in.shape[2] = kD3, in.shape[3] = kH3, in.shape[4] = kW3;
    out.addr = kOut;
    dyn_pooling3d_global_spec_t p = {};
    p.output_d = kD3 / 2, p.output_h = kH3 / 2, p.output_w = kW3 / 2;
    // The comma keeps both assignments in the loop body, so all three axes get window 2, stride 2
    // and dilation 1, matching the halved output sizes.
    for (int i = 0; i < 3; i++) p.kernel[i] = p.stride[i] = 2, p.dilation[i] = 1;
    p.input_dtype = QK_DTYPE_FP32;
    tpu_initialize();
    api_pooling3d_global(&in, &out, &p);
    tpu_poll();
}

// "3-D pooling elements per second": input elements.
void BM_pool3d(benchmark::State &state) {
    tpu_register_kernel_func(k3dKernel, pool3d_kernel);
    qk_host_open(0, kMemSize);
    qk_bench::fill(kIn, kElems3, QK_DTYPE_FP32);
    // The message holds just the kernel's name at its start, with no arguments after it. The zero
    // fill also ends the string, since strlen leaves the terminator out of the copy.
    std::vector<uint8_t> msg(QK_API_ZELK_ARGS_OFFSET, 0);
    memcpy(msg.data(), k3dKernel, strlen(k3dKernel));
    qk_bench::run_request(state, QK_API_ZELK, msg.data(), (uint32_t)msg.size(), kElems3,
                          "3-D pooling elements per second");
}
BENCHMARK(BM_pool3d)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
