// The YOLO region request (id 45, global path) from the host's post to the
// poll's return.
#include <benchmark/benchmark.h>

#include "base_def.h"
#include "host_request_bench.h"
#include "nodechip_yolo_parallel.h"
#include "qk_api_id.h"

namespace {

constexpr int kN = 1, kC = 255, kH = 52, kW = 52;
constexpr int64_t kCount = (int64_t)kN * kC * kH * kW;

// "YOLO region elements per second": FP32 (1, 255, 52, 52), three anchors of
// 80 classes and 4 box terms, softmax off.
void BM_yolo_request(benchmark::State &state) {
    const uint64_t in = GLOBAL_MEM_START_ADDR, out = in + (16ull << 20);
    qk_host_open(0, 64ull << 20);
    qk_bench::fill(in, (size_t)kCount, QK_DTYPE_FP32);
    qk_api_yolo_t rec = {};
    rec.input_global_addr = in;
    rec.output_global_addr = out;
    rec.buffer_global_addr = out + (16ull << 20);
    rec.n = kN;
    rec.c = kC;
    rec.h = kH;
    rec.w = kW;
    rec.num = 3;
    rec.classes = 80;
    rec.coords = 4;
    rec.dtype = QK_DTYPE_FP32;
    rec.global_path = 1;
    qk_bench::run_request(state, QK_API_ID_YOLO, &rec, sizeof(rec), kCount,
                          "YOLO region elements per second");
}
BENCHMARK(BM_yolo_request)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
