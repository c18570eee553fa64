// The depth-to-space request (id 34) from the host's post to the poll's
// return.
#include <benchmark/benchmark.h>

#include "host_layout_request_bench.h"
#include "nodechip_depth2space.h"
#include "qk_api_id.h"

namespace {

constexpr int kN = 1, kC = 256, kH = 128, kW = 128;
constexpr uint64_t kBytes = 4ull * kN * kC * kH * kW;

// "depth-to-space bytes per second": FP32 (1, 256, 128, 128), block 2 x 2,
// NCHW to NCHW in CRD order.
void BM_depth2space_request_crd(benchmark::State &state) {
    qk_api_depth2space_t rec = {};
    rec.input_global_addr = qk_bench::kLayoutIn;
    rec.output_global_addr = qk_bench::layout_out(kBytes);
    rec.shape[0] = kN;
    rec.shape[1] = kC;
    rec.shape[2] = kH;
    rec.shape[3] = kW;
    rec.block[0] = rec.block[1] = 2;
    rec.in_is_nchw = rec.out_is_nchw = 1;
    rec.is_crd = 1;
    rec.dtype = QK_DTYPE_FP32;
    qk_bench::time_layout_request(state, QK_API_ID_DEPTH2SPACE, &rec, sizeof(rec), kBytes,
                                  "depth-to-space bytes per second");
}
BENCHMARK(BM_depth2space_request_crd)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
